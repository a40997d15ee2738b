// qmdaq-usb-setup: grants the desktop user access to a QM_DAQ USB device
// through a udev rule. Started as root by pkexec; see usb_setup.h.
#include <unistd.h>

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "daemon_ui/usb/usb_setup.h"

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    usblist::UsbSetupEnv env;
    env.isRoot = ::geteuid() == 0;
    // The listing's info lines are not wanted on a hidden helper's output.
    env.list.log = [](usblist::LogLevel level, const std::string& line) {
        if (level >= usblist::LogLevel::Warning) std::cerr << line;
    };
    // Whatever goes wrong ends in a message and status 1, never in an abort.
    try {
        return usblist::RunUsbSetup(args, env);
    } catch (const std::exception& e) {
        std::cerr << "qmdaq-usb-setup: " << e.what() << "\n";
    } catch (...) {
        std::cerr << "qmdaq-usb-setup: unknown error\n";
    }
    return 1;
}
