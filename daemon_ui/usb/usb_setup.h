#pragma once
// The USB access helper, run as root through pkexec:
//   qmdaq-usb-setup "<description>" "<window handle>"
// It lists the USB devices again, takes the QM_DAQ devices whose description
// (cut at its first ",") equals the first argument, adds their vendor and
// product ids to the udev rule file and makes udev apply it. The handle is
// accepted and not used. Exit status 0 when access was granted, 1 otherwise.
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "daemon_ui/usb/udev_rule.h"
#include "daemon_ui/usb/usb_list.h"

namespace usblist {

struct UsbSetupEnv {
    UsbListEnv list;  // lockFolder stays "" (root has no data folder)
    std::string rulesPath = kUdevRulePath;
    bool isRoot = false;  // the effective user is root
    std::string udevadm = "/usr/bin/udevadm";
    // Runs argv (argv[0] an absolute path) and answers its exit status, or
    // -1 when it could not run; unset: posix_spawn and wait.
    std::function<int(const std::vector<std::string>&)> run;
    std::ostream* err = nullptr;  // messages; unset: standard error
};

// args: the arguments after the program name.
int RunUsbSetup(const std::vector<std::string>& args, const UsbSetupEnv& env);

// posix_spawn of argv with an empty environment and stdio on /dev/null;
// answers the exit status, or -1 when it did not run or ended by a signal.
int RunProgram(const std::vector<std::string>& argv);

}  // namespace usblist
