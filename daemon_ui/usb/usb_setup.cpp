/*
 * Performs the root-side access setup. It checks the arguments and root, lists the USB devices
 * again with listAll so that already-accessible devices are still found, and selects the entries
 * whose key carries the marker text and whose description matches the first argument. Their id
 * pairs are merged into the udev rule file. udevadm then reloads the rules and triggers a usb
 * change event; if either step fails, the earlier file content is written back (or the file
 * removed when there was none) and the rules are reloaded again. RunProgram is the default runner
 * for those commands.
 */
#include "daemon_ui/usb/usb_setup.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <optional>
#include <system_error>

#include "platform/atomic_file.h"

namespace usblist {

int RunProgram(const std::vector<std::string>& argv)
{
    // Only absolute paths are run, because posix_spawn does not search PATH.
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return -1;
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The child gets this PATH as its only environment variable; nothing else is passed on from
    // the caller.
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* envp[] = {path, nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's descriptors 0, 1 and 2 are opened on /dev/null: stdin read-only, the other two
    // write-only.
    for (int fd = 0; fd < 3; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    // Waits for the child and retries on EINTR. Any other wait failure, or a child ended by a
    // signal, answers -1.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunUsbSetup(const std::vector<std::string>& args, const UsbSetupEnv& env)
{
    std::ostream& err = env.err ? *env.err : std::cerr;
    if (args.size() != 2) {
        err << "usage: qmdaq-usb-setup <device description> <window handle>\n";
        return 1;
    }
    if (!env.isRoot) {
        err << "qmdaq-usb-setup: must run as root\n";
        return 1;
    }
    const std::string& wanted = args[0];
    if (wanted.empty()) {
        err << "qmdaq-usb-setup: empty device description\n";
        return 1;
    }

    UsbList list;
    // listAll makes devices whose node is already accessible match as well; hubs are left out.
    const UsbListOptions options{true, false, false};
    UsbListEnv listEnv = env.list;
    // No lock is taken for this listing.
    listEnv.lockFolder.clear();
    if (usb_create_list(list, &options, listEnv) != kUsbListOk) {
        err << "qmdaq-usb-setup: no USB device found\n";
        return 1;
    }
    std::set<IdPair> pairs;
    bool refused = false;
    for (const auto& e : list) {
        const std::string key = UsbComboKey(e);
        // An entry matches only when its description part (up to the first comma) equals the
        // argument exactly. Several entries for one device, such as its interfaces, add the same
        // pair only once.
        if (key.find("QM_DAQ") == std::string::npos || DescriptionPart(key) != wanted) continue;
        // An entry whose ids did not parse is remembered but not added; that refusal is reported
        // only when no pair was found at all.
        if (!e.vendorRead || !e.productRead) {
            refused = true;
            continue;
        }
        pairs.insert({e.vendorId, e.productId});
    }
    usb_destroy_list(list, listEnv);
    if (pairs.empty()) {
        err << (refused ? "qmdaq-usb-setup: the device's vendor or product id is not valid\n"
                        : "qmdaq-usb-setup: no QM_DAQ device matches the description\n");
        return 1;
    }

    // The rule file as it was, to put back when udev does not take the new
    // one: access is granted with both steps or with neither.
    std::optional<std::string> before;
    std::string why;
    // The old content is read before merging so it can be restored later; it is none when the file
    // did not exist.
    if (!ReadUdevRuleFile(env.rulesPath, before, why)) {
        err << "qmdaq-usb-setup: the rule file cannot be read: " << why << "\n";
        return 1;
    }
    if (!MergeUdevRule(env.rulesPath, pairs, why)) {
        err << "qmdaq-usb-setup: the rule file cannot be written: " << why << "\n";
        return 1;
    }
    auto run = env.run ? env.run : RunProgram;
    const std::vector<std::string> reload = {env.udevadm, "control", "--reload-rules"};
    const std::vector<std::string> trigger = {env.udevadm, "trigger", "--action=change", "--subsystem-match=usb"};
    const char* failed = nullptr;
    // trigger runs only after a successful reload, and the first step that fails is the one
    // reported.
    if (run(reload) != 0)
        failed = "udevadm control --reload-rules failed";
    else if (run(trigger) != 0)
        failed = "udevadm trigger failed";
    if (failed == nullptr) return 0;

    err << "qmdaq-usb-setup: " << failed;
    bool restored = true;
    try {
        // To restore, the old text is rewritten, or the new file is removed when there was none
        // before; a file already missing at that point still counts as restored.
        if (before)
            platform::WriteFileAtomically(env.rulesPath, *before);
        else if (::unlink(env.rulesPath.c_str()) != 0 && errno != ENOENT)
            throw std::system_error(errno, std::generic_category(), "unlink");
    } catch (const std::system_error& e) {
        restored = false;
        err << "; the new rule could not be taken back: " << e.what() << "\n";
    }
    if (restored) {
        err << "; the rule file is as it was\n";
        // udev may have loaded the new rule already: have it read the files again.
        (void)run(reload);
    }
    // The exit status is failure even when the old file was restored.
    return 1;
    return 0;
}

}  // namespace usblist
