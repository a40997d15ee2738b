// The USB access helper: the udev rule it writes (atomically, into a private
// folder, merged with what is there), the devices it accepts (QM_DAQ, valid
// ids, matched by the description part), the udevadm calls, and its
// refusals. The helper never runs as root here and udevadm never runs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_ui/usb/udev_rule.h"
#include "daemon_ui/usb/usb_setup.h"
#include "fake_sysfs.h"

namespace {

using namespace usblist;
using usbtest::FakeSysfs;

// Gives the whole file as one string, or an empty string when the file cannot be opened.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The names are sorted so that comparisons do not depend on the order of directory entries.
std::vector<std::string> FolderNames(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The ids are written as four lowercase hex digits, so 1A2B:00C3 appears as "1a2b" and "00c3".
const std::string kLine1A2B =
    "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"1a2b\", ATTR{idProduct}==\"00c3\", "
    "TAG+=\"uaccess\", GROUP=\"plugdev\", MODE=\"0660\"";

TEST(UdevRule, LinesParsingAndAtomicMerge)
{
    EXPECT_EQ(UdevRuleLine({0x1A2B, 0x00C3}), kLine1A2B);
    // The parser ignores comment lines and pairs with three digits or a non-hex character. It
    // takes the pairs from the rule line and from the bare attribute line alike.
    const std::string text = "# comment ATTR{idVendor}==\"ffff\", ATTR{idProduct}==\"ffff\"\n" + kLine1A2B +
                             "\nATTR{idVendor}==\"1a2\", ATTR{idProduct}==\"0001\"\n"
                             "ATTR{idVendor}==\"zzzz\", ATTR{idProduct}==\"0001\"\n"
                             "ATTR{idVendor}==\"0bda\", ATTR{idProduct}==\"8153\"";
    EXPECT_EQ(ParseUdevRulePairs(text), (std::set<IdPair>{{0x1A2B, 0x00C3}, {0x0BDA, 0x8153}}));

    const std::string dir = usbtest::PrivateDir() + "/rules.d";
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/70-qmdaq.rules";
    std::string why;
    // Merging into a file that does not exist creates it with exactly UdevRuleFile's text for the
    // given pairs and mode 0644.
    ASSERT_TRUE(MergeUdevRule(path, {{0x1A2B, 0x00C3}}, why)) << why;
    const std::string first = ReadFile(path);
    EXPECT_EQ(first, UdevRuleFile({{0x1A2B, 0x00C3}}));
    EXPECT_NE(first.find(kLine1A2B + "\n"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // The same again changes nothing; another pair is added to the first.
    ASSERT_TRUE(MergeUdevRule(path, {{0x1A2B, 0x00C3}}, why)) << why;
    // Merging a pair that is already there leaves the file byte for byte the same.
    EXPECT_EQ(ReadFile(path), first);
    ASSERT_TRUE(MergeUdevRule(path, {{0x0001, 0x0002}}, why)) << why;
    // A new pair is added to the pairs already in the file rather than replacing them.
    EXPECT_EQ(ParseUdevRulePairs(ReadFile(path)), (std::set<IdPair>{{0x1A2B, 0x00C3}, {0x0001, 0x0002}}));
    EXPECT_EQ(FolderNames(dir), std::vector<std::string>{"70-qmdaq.rules"});  // no temporary file left

    // A folder that is not there: refused, nothing made.
    EXPECT_FALSE(MergeUdevRule(dir + "/absent/70-qmdaq.rules", {{1, 2}}, why));
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(FolderNames(dir), std::vector<std::string>{"70-qmdaq.rules"});
}

class UsbSetup : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Device 1-4's product string equals the description of 1-1's interface 2, so one argument
        // matches both. Device 1-2's product string has a comma, so it is matched by the part
        // before the comma.
        fs.Device("1-1", "1a2b", "00c3", 5, "00", "QM Composite");
        fs.Interface("1-1", 0, "Debug Port", "usb:v1A2Bp00C3in00");
        fs.Interface("1-1", 2, "QM_DAQ", "usb:v1A2Bp00C3in02");
        fs.Device("1-2", "1a2b", "00d4", 6, "00", "QM_DAQ, second model");
        fs.Device("1-3", "046d", "c077", 7, "00", "Mouse");
        fs.Device("1-4", "1a2b", "00e5", 8, "00", "QM_DAQ (Interface 2)");
        rules = usbtest::PrivateDir() + "/rules";
        std::filesystem::create_directories(rules);
        env.list.sysfsRoot = fs.root();
        env.list.devRoot = fs.dev();
        // No node is accessible, so every device is listed, and log lines are dropped.
        env.list.accessible = [](const std::string&) { return false; };
        env.list.log = [](LogLevel, const std::string&) {};
        env.rulesPath = rules + "/70-qmdaq.rules";
        env.isRoot = true;
        // Instead of running udevadm, this records each command and returns udevadmStatus.
        env.run = [this](const std::vector<std::string>& argv) {
            runs.push_back(argv);
            return udevadmStatus;
        };
        env.err = &err;
    }

    // args holds only what comes after the program name: the description and a second value.
    int Run(std::vector<std::string> args) { return RunUsbSetup(args, env); }

    FakeSysfs fs;
    std::string rules;
    UsbSetupEnv env;
    std::vector<std::vector<std::string>> runs;
    int udevadmStatus = 0;
    std::ostringstream err;
};

TEST_F(UsbSetup, GrantsAccessToTheMatchingQmDaqDevices)
{
    // Two devices give the description part "QM_DAQ (Interface 2)": both get access.
    ASSERT_EQ(Run({"QM_DAQ (Interface 2)", "00000000DEADBEEF"}), 0) << err.str();
    EXPECT_EQ(ParseUdevRulePairs(ReadFile(env.rulesPath)), (std::set<IdPair>{{0x1A2B, 0x00C3}, {0x1A2B, 0x00E5}}));
    EXPECT_EQ(runs, (std::vector<std::vector<std::string>>{
                        {"/usr/bin/udevadm", "control", "--reload-rules"},
                        {"/usr/bin/udevadm", "trigger", "--action=change", "--subsystem-match=usb"}}));
    // A description with a comma arrives cut at it.
    runs.clear();
    // "QM_DAQ" equals the description part of 1-2's "QM_DAQ, second model", so its pair is added
    // to the pairs already there.
    ASSERT_EQ(Run({"QM_DAQ", "0"}), 0) << err.str();
    EXPECT_EQ(ParseUdevRulePairs(ReadFile(env.rulesPath)),
              (std::set<IdPair>{{0x1A2B, 0x00C3}, {0x1A2B, 0x00E5}, {0x1A2B, 0x00D4}}));
    EXPECT_EQ(runs.size(), 2u);
    // Device texts never reach the file.
    EXPECT_EQ(ReadFile(env.rulesPath).find("Interface"), std::string::npos);
}

TEST_F(UsbSetup, Refusals)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool root;
    } cases[] = {
        {"no arguments", {}, true},
        {"one argument", {"QM_DAQ (Interface 2)"}, true},
        {"three arguments", {"QM_DAQ (Interface 2)", "0", "x"}, true},
        {"not root", {"QM_DAQ (Interface 2)", "0"}, false},
        {"not a QM_DAQ device", {"Mouse", "0"}, true},
        {"empty description", {"", "0"}, true},
        {"no such device", {"QM_DAQ (Interface 9)", "0"}, true},
        {"text trying to be a rule",
         {"QM_DAQ\"\nSUBSYSTEM==\"usb\", ATTR{idVendor}==\"046d\", MODE=\"0666\"", "0"},
         true},
        {"quotes", {"\"QM_DAQ (Interface 2)\"", "0"}, true},
    };
    // Every refusal gives exit status 1, writes no rule file and runs no udevadm command. isRoot
    // is set for each case.
    for (const auto& c : cases) {
        env.isRoot = c.root;
        runs.clear();
        EXPECT_EQ(Run(c.args), 1) << c.name;
        EXPECT_FALSE(std::filesystem::exists(env.rulesPath)) << c.name;
        EXPECT_TRUE(runs.empty()) << c.name;
    }
}

TEST_F(UsbSetup, InvalidIdsAndFailingUdevadm)
{
    // A five-digit vendor id is refused as not valid before anything is written.
    fs.Device("2-1", "1a2bc", "0001", 9, "00", "QM_DAQ Broken");
    EXPECT_EQ(Run({"QM_DAQ Broken", "0"}), 1);
    EXPECT_NE(err.str().find("not valid"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(env.rulesPath));

    // udev does not take the rule: the file is as it was, absent or not, and
    // udev reads the files again.
    udevadmStatus = 1;
    // The rule reload fails, so the file is put back as it was (here absent) and the reload runs
    // again. There is no trigger.
    EXPECT_EQ(Run({"QM_DAQ (Interface 2)", "0"}), 1);
    EXPECT_FALSE(std::filesystem::exists(env.rulesPath));
    EXPECT_NE(err.str().find("as it was"), std::string::npos) << err.str();
    EXPECT_EQ(runs, (std::vector<std::vector<std::string>>{{"/usr/bin/udevadm", "control", "--reload-rules"},
                                                           {"/usr/bin/udevadm", "control", "--reload-rules"}}));

    udevadmStatus = 0;
    ASSERT_EQ(Run({"QM_DAQ", "0"}), 0) << err.str();
    // This file, written by the successful run, is the state that a later failure must restore.
    const std::string earlier = ReadFile(env.rulesPath);
    runs.clear();
    env.run = [this](const std::vector<std::string>& argv) {
        runs.push_back(argv);
        return argv[1] == "trigger" ? 1 : 0;  // the rule loads, the trigger fails
    };
    // The calls are reload, the failing trigger, then a reload after the file is restored, which
    // makes three, with the file equal to its earlier text.
    EXPECT_EQ(Run({"QM_DAQ (Interface 2)", "0"}), 1);
    EXPECT_EQ(ReadFile(env.rulesPath), earlier);
    EXPECT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs.back(), (std::vector<std::string>{"/usr/bin/udevadm", "control", "--reload-rules"}));
    // The fixture's recording runner is restored for the rest of the test.
    env.run = [this](const std::vector<std::string>& argv) {
        runs.push_back(argv);
        return udevadmStatus;
    };

    // A rule folder that does not exist fails the run before udevadm is asked anything.
    env.rulesPath = rules + "/absent/70-qmdaq.rules";
    runs.clear();
    udevadmStatus = 0;
    EXPECT_EQ(Run({"QM_DAQ (Interface 2)", "0"}), 1);
    EXPECT_TRUE(runs.empty());
}

// A rule path that is no file (a folder, a link, a FIFO that nobody
// writes) is refused with a message naming it, at once: nothing is written,
// udev is not asked, the folder stays.
TEST_F(UsbSetup, ARulePathThatIsNoFileIsRefused)
{
    const std::string folder = rules + "/70-qmdaq.rules";
    std::filesystem::create_directories(folder + "/inside");
    std::filesystem::create_symlink("/etc/passwd", rules + "/link.rules");
    // The FIFO case passes only if the check refuses the path without opening it for reading,
    // since opening a FIFO with no writer would block.
    ASSERT_EQ(::mkfifo((rules + "/fifo.rules").c_str(), 0600), 0);
    for (const std::string& path : {folder, rules + "/link.rules", rules + "/fifo.rules"}) {
        env.rulesPath = path;
        err.str("");
        runs.clear();
        EXPECT_EQ(Run({"QM_DAQ (Interface 2)", "0"}), 1) << path;
        // The message is "the rule file cannot be read: " followed by the path.
        EXPECT_NE(err.str().find("the rule file cannot be read: " + path), std::string::npos) << err.str();
        EXPECT_TRUE(runs.empty());
    }
    EXPECT_TRUE(std::filesystem::is_directory(folder + "/inside"));
    EXPECT_TRUE(std::filesystem::is_symlink(rules + "/link.rules"));
    // Nothing was replaced or added: the folder, the link and the FIFO are the only entries.
    EXPECT_EQ(FolderNames(rules), (std::vector<std::string>{"70-qmdaq.rules", "fifo.rules", "link.rules"}));
}

TEST(UsbSetupProgram, RefusesToRunAsAnOrdinaryUser)
{
    // Never as root: a root test drops to nobody first.
    std::string cmd = std::string(QM_USB_SETUP_BINARY) + " 'QM_DAQ (Interface 2)' 0000000000000000 2>/dev/null";
    if (::geteuid() == 0) {
        if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to leave root with";
        // When the test runs as root, setpriv switches to uid and gid 65534 with no supplementary
        // groups. The test is skipped if setpriv is not there.
        cmd = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " + cmd;
    }
    // std::system gives a wait status, so WIFEXITED and WEXITSTATUS are needed to read the
    // program's exit status of 1.
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
