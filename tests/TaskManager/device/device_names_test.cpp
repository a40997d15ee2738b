// The device-name table: file format, load rules, automatic names, renames,
// the file watcher and crash-safe saves.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TaskManager/device/DeviceNameManager.h"
#include "common/data_folder.h"
#include "common/endpoints.h"
#include "common/task_name.h"
#include "tests/fixtures/test_env.h"

namespace fs = std::filesystem;
using Entry = DeviceNameManager::Entry;

namespace {

// Two distinct 32-character ids, so a lookup that pairs a model with the other device's id (qm2002
// with kId1) must miss.
const char kId1[] = "0123456789abcdef0123456789abcdef";
const char kId2[] = "fedcba9876543210fedcba9876543210";

// Reads the file's bytes as they are. A file that does not exist yields "" because nothing is
// inserted into the stream, so a check against "" also passes for an absent file.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Binary mode and trunc make the file hold exactly `text`, each "\n" one byte, so the expected
// file texts in these tests compare byte for byte.
void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Builds the full refusal text for an over-long name from the current limit, so expectations
// follow MaxDeviceNameLength rather than a fixed count.
std::string LongNameReason()
{
    return "Device name cannot be longer than " + std::to_string(MaxDeviceNameLength()) +
           " characters (bytes in UTF-8): it is part of the daemon's socket paths.";
}

// Reads the daemon log once, at the moment of the call, and does not wait. It suits lines written
// by the call under test before it returns; lines from other threads go through WaitForLog.
bool LogContains(const std::string& text)
{
    return qm_test::ReadDaemonLog().find(text) != std::string::npos;
}

// The watcher works on its own thread: wait for a line.
bool WaitForLog(const std::string& text)
{
    return qm_test::WaitForLogLine(text);
}

// Each test opens device_name.ini in the data folder. Open builds a fresh manager each time, so a
// test can destroy one table and load the saved file again with another.
class DeviceNames : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ = GetDataFolder();
        ASSERT_FALSE(folder_.empty());
        // The file name is appended with no separator, so the path is right only when the folder
        // string ends with one.
        path_ = folder_ + "device_name.ini";
    }
    std::unique_ptr<DeviceNameManager> Open()
    {
        return std::make_unique<DeviceNameManager>(folder_, "device_name.ini");
    }
    std::string folder_;
    std::string path_;
};

}  // namespace

// Worked cases: "device-1" wraps like strtoul to 2^32-1 = 4294967295, and "device-0" gives 0.
// "device4294967296" is one past 32 bits and gives kNoNumber. Whitespace and a sign may come
// before the digits, and trailing text after them is ignored. The prefix match is case-sensitive,
// and "device3" with prefix "dev" fails because the text after the prefix starts with 'i'.
TEST(DeviceNameRules, ParseNumberAfterPrefixReadsLikeA32BitStrtoul)
{
    constexpr uint64_t none = DeviceNameManager::kNoNumber;
    struct Case {
        const char* text;
        const char* prefix;
        uint64_t expected;
    } cases[] = {
        {"device7", "device", 7},
        {"device0012", "device", 12},
        {"device 12", "device", 12},
        {"device\t+3", "device", 3},
        {"device12abc", "device", 12},
        {"device-1", "device", 4294967295u},
        {"device-0", "device", 0},
        {"device4294967295", "device", 4294967295u},
        {"device4294967296", "device", none},
        {"device-4294967296", "device", none},
        {"device99999999999999999999999", "device", none},
        {"device", "device", none},
        {"devicex1", "device", none},
        {"device+", "device", none},
        {"Device7", "device", none},
        {"dev12", "dev", 12},
        {"device3", "dev", none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DeviceNameManager::ParseNumberAfterPrefix(c.text, c.prefix), c.expected)
            << c.text << " / " << c.prefix;
    }
}

// The reason names the first offending character in the string: "a b:c" reports the space and "a:b
// c" the ':'. A single '.' passes ("Lab-Scope_2.a"), while "a..b" is refused naming '.'. The NUL
// case builds both strings with explicit lengths (3 and 50) so the embedded '\0' and the closing
// quote survive.
TEST(DeviceNameRules, ValidityAndReasonFirstOffendingCharacterDecides)
{
    struct Case {
        std::string name;
        bool valid;
        std::string reason;
    } cases[] = {
        {"dev1", true, ""},
        {"Lab-Scope_2.a", true, ""},
        {"\xC3\xA9tage", true, ""},  // UTF-8 text is allowed
        {"", false, "Device name cannot be empty."},
        {"my dev", false, "Device name cannot contain spaces."},
        {"a b:c", false, "Device name cannot contain spaces."},
        {"a:b c", false, "Device name cannot contain invalid character - ':'"},
        {"a<b", false, "Device name cannot contain invalid character - '<'"},
        {"a>b", false, "Device name cannot contain invalid character - '>'"},
        {"a\"b", false, "Device name cannot contain invalid character - '\"'"},
        {"a/b", false, "Device name cannot contain invalid character - '/'"},
        {"a\\b", false, "Device name cannot contain invalid character - '\\'"},
        {"a|b", false, "Device name cannot contain invalid character - '|'"},
        {"a?b", false, "Device name cannot contain invalid character - '?'"},
        {"a*b", false, "Device name cannot contain invalid character - '*'"},
        // names travel in comma-joined lists and endpoint paths, and are INI lines
        {"a,b", false, "Device name cannot contain invalid character - ','"},
        {"a{b", false, "Device name cannot contain invalid character - '{'"},
        {"a}b", false, "Device name cannot contain invalid character - '}'"},
        {"a\nb", false, "Device name cannot contain invalid character - '\n'"},
        {"a\rb", false, "Device name cannot contain invalid character - '\r'"},
        {"a\tb", false, "Device name cannot contain invalid character - '\t'"},
        {std::string("a\0b", 3), false, std::string("Device name cannot contain invalid character - '\0'", 50)},
        {"a..b", false, "Device name cannot contain invalid character - '.'"},
    };
    for (const auto& c : cases) {
        // A fresh reason per case, so a text left over from an earlier case cannot satisfy the
        // check.
        std::string reason;
        EXPECT_EQ(DeviceNameManager::IsValidDeviceName(c.name, reason), c.valid) << c.name;
        // Only refusals are checked for their text; what a valid name leaves in reason is not
        // specified.
        if (!c.valid) {
            EXPECT_EQ(reason, c.reason) << c.name;
        }
    }
}

// A name goes into socket paths of at most 107 bytes together with the data
// folder, a task name and a channel name: the longest that always fits is
// accepted, one byte more is refused with the limit named.
TEST(DeviceNameRules, ALongNameIsRefusedWithTheLimitNamed)
{
    const size_t limit = MaxDeviceNameLength();
    ASSERT_GT(limit, 0u);
    // The longest task data endpoint with the longest task name, a channel
    // name of the room kept and a name of `limit` bytes: exactly full.
    const std::string task(kMaxTaskNameLength, 't'), channel(kChannelNameRoom, 'c');
    // Builds the ADC data endpoint with the longest task name, the channel-name room and a device
    // name of exactly `limit` bytes.
    const std::string longest = FormatEndpoint(QmDaqTaskAdcEndpoint, task, std::string(limit, 'n'), channel);
    EXPECT_EQ(longest.size() - 6, platform::kMaxSocketPath);
    // Accepting `limit` bytes and refusing `limit + 1` pins the limit to the exact boundary of
    // what fits.
    EXPECT_TRUE(MakeCheckedEndpoint(QmDaqTaskAdcEndpoint, task, std::string(limit, 'n'), channel));
    EXPECT_FALSE(MakeCheckedEndpoint(QmDaqTaskAdcEndpoint, task, std::string(limit + 1, 'n'), channel));

    // Only the start of the reason is compared: rfind(said, 0) == 0 is a starts-with test.
    const std::string said = "Device name cannot be longer than " + std::to_string(limit) + " characters";
    // One byte over the limit, the 58-byte stored name used in the next test, and a clearly long
    // name.
    for (const size_t size : {limit + 1, size_t{58}, size_t{200}}) {
        std::string reason;
        EXPECT_FALSE(DeviceNameManager::IsValidDeviceName(std::string(size, 'x'), reason)) << size;
        EXPECT_EQ(reason.rfind(said, 0), 0u) << reason;
    }
    std::string reason;
    EXPECT_TRUE(DeviceNameManager::IsValidDeviceName(std::string(limit, 'x'), reason)) << reason;
    // Bytes count: a character outside ASCII takes two or more.
    std::string accented;
    // Appends two-byte "é" pairs until the byte count passes the limit. With a limit of 50, 26
    // pairs give 52 bytes but only 26 characters, and the name must still be refused.
    while (accented.size() <= limit)
        accented += "\xC3\xA9";
    EXPECT_FALSE(DeviceNameManager::IsValidDeviceName(accented, reason));
}

// A name stored before the limit was checked never opens its device: the
// load gives the entry an automatic name, says so once, and the file keeps
// it, so the device shows and can be renamed.
TEST_F(DeviceNames, AStoredNameTooLongForTheEndpointsGetsAnAutomaticName)
{
    // The name uses only allowed characters, so its length alone makes it unusable; the assertion
    // pins that length to 58.
    const std::string tooLong = "Vibration-rig-left-bearing-accelerometer-bench-3-long-name";
    ASSERT_EQ(tooLong.size(), 58u);
    WriteFile(path_, "[device0001]\nname=dev1\nmodel=qm1\nid=a\n[device0002]\nname=" + tooLong + "\nmodel=qm2\nid=b\n");
    {
        auto table = Open();
        // The entry keeps its section, model and id and gets "dev2", because "dev1" is already
        // used by device0001.
        std::vector<Entry> expected = {{"device0001", "dev1", "qm1", "a"}, {"device0002", "dev2", "qm2", "b"}};
        EXPECT_EQ(table->GetEntries(), expected);
        EXPECT_TRUE(LogContains("the name \"" + tooLong + "\" in section \"device0002\" cannot name a device"));
        std::string reason;
        // The automatic name works like any other and can be renamed.
        EXPECT_TRUE(table->RenameDevice("dev2", "bearing-3", false, reason)) << reason;
    }
    EXPECT_EQ(ReadFile(path_),
              "[device0001]\nname=dev1\nmodel=qm1\nid=a\n[device0002]\nname=bearing-3\nmodel=qm2\nid=b\n");
    // Reopening finds a valid name in the file, so the load adds no new message. The loop counts
    // every occurrence of the long name in the log and expects exactly one, from the first load.
    auto again = Open();
    const std::string log = qm_test::ReadDaemonLog();
    size_t told = 0;
    for (size_t at = log.find(tooLong); at != std::string::npos; at = log.find(tooLong, at + 1))
        ++told;
    EXPECT_EQ(told, 1u) << log;
}

TEST_F(DeviceNames, MissingFileIsCreatedEmptyAndFirstDeviceIsDev1)
{
    // The file must not exist yet. Opening creates it empty, sections get four-digit numbers, and
    // names follow registration order as dev1, dev2.
    ASSERT_FALSE(fs::exists(path_));
    auto table = Open();
    ASSERT_TRUE(fs::exists(path_));
    EXPECT_EQ(ReadFile(path_), "");

    table->RegisterDevice("qm2001", kId1);
    EXPECT_EQ(ReadFile(path_), std::string("[device0001]\nname=dev1\nmodel=qm2001\nid=") + kId1 + "\n");
    // The file comparison after the next registration shows only two sections, proving the repeat
    // added nothing.
    table->RegisterDevice("qm2001", kId1);  // known pair: nothing changes
    table->RegisterDevice("qm2002", kId2);
    EXPECT_EQ(ReadFile(path_), std::string("[device0001]\nname=dev1\nmodel=qm2001\nid=") + kId1 +
                                   "\n[device0002]\nname=dev2\nmodel=qm2002\nid=" + kId2 + "\n");

    std::string name, model, id;
    EXPECT_TRUE(table->GetDeviceName("qm2002", kId2, name));
    EXPECT_EQ(name, "dev2");
    EXPECT_TRUE(table->GetDeviceModelAndId("dev1", model, id));
    EXPECT_EQ(model, "qm2001");
    EXPECT_EQ(id, kId1);
    // Lookups key on the model and id together: the right model with the other device's id misses.
    EXPECT_FALSE(table->GetDeviceName("qm2002", kId1, name));
    EXPECT_FALSE(table->GetDeviceModelAndId("dev3", model, id));
}

TEST_F(DeviceNames, LoadKeepsValidSectionsAndMovesTheCounters)
{
    // The input covers several load rules. device7 counts as number 7 even without zero padding,
    // and its extra key is dropped on save. [other] has no number and is dropped. device0009 lacks
    // an id and is dropped with a log line. device0010's name with a space is replaced by an
    // automatic name.
    WriteFile(path_,
              "[device7]\nname=dev12\nmodel=qm1\nid=a\nextra=ignored\n"
              "[device0003]\nname=device3\nmodel=qm2\nid=b\n"
              "[other]\nname=x\nmodel=qm3\nid=c\n"
              "[device0009]\nname=y\nmodel=qm4\n"
              "[device0010]\nname=has space\nmodel=qm5\nid=e\n");
    auto table = Open();
    EXPECT_TRUE(LogContains("\"" + path_ + "\", missing info in section : \"device0009\""));

    // "other" has no number and disappears; device0009 lacks its id; the name
    // with a space gets the next automatic name (dev12 moved it to dev13).
    std::vector<Entry> expected = {
        {"device7", "dev12", "qm1", "a"},
        {"device0003", "device3", "qm2", "b"},
        {"device0010", "dev13", "qm5", "e"},
    };
    EXPECT_EQ(table->GetEntries(), expected);
    // The load rewrites the file at once, so the dropped sections and the extra key are already
    // gone from disk.
    EXPECT_EQ(ReadFile(path_),
              "[device7]\nname=dev12\nmodel=qm1\nid=a\n"
              "[device0003]\nname=device3\nmodel=qm2\nid=b\n"
              "[device0010]\nname=dev13\nmodel=qm5\nid=e\n");

    // Sections up to device0010 were seen (also the skipped device0009).
    table->RegisterDevice("qm6", "f");
    std::string name;
    ASSERT_TRUE(table->GetDeviceName("qm6", "f", name));
    EXPECT_EQ(name, "dev14");
    // The next section is device0011, four-digit padded even though device7 was stored without
    // padding.
    EXPECT_EQ(table->GetEntries().back().section, "device0011");
}

// Each file is refused as a whole: a duplicate name, a duplicate model-and-id pair, a duplicate
// section, and a line with no '='. The table starts empty, the original bytes go to
// device_name.ini.bad, and the first registration rewrites the file from scratch as
// device0001/dev1.
TEST_F(DeviceNames, FailedLoadKeepsTheUsersFileAside)
{
    struct Case {
        const char* file;
        const char* log;
    } cases[] = {
        {"[device0001]\nname=dev1\nmodel=qm1\nid=a\n[device0002]\nname=dev1\nmodel=qm1\nid=b\n",
         "parsing ini file failed, std::exception, file = \"{path}\", error = \"\"{path}\", duplicate device_name "
         "in section : \"device0002\"\""},
        {"[device0001]\nname=dev1\nmodel=qm1\nid=a\n[device0002]\nname=dev2\nmodel=qm1\nid=a\n",
         "parsing ini file failed, std::exception, file = \"{path}\", error = \"\"{path}\", duplicate "
         "device_model_id in section : \"device0002\"\""},
        {"[device0001]\nname=dev1\nmodel=qm1\nid=a\n[device0001]\nname=dev2\nmodel=qm2\nid=b\n",
         "parsing ini file failed, boost::property_tree::ini_parser_error, file = \"{path}\", error = "
         "\"duplicate section name\""},
        {"[device0001]\nname dev1\n",
         "parsing ini file failed, boost::property_tree::ini_parser_error, file = \"{path}\", error = \"'=' "
         "character not found in line\""},
    };
    for (const auto& c : cases) {
        // Both files are removed, so a .bad left by the previous case cannot make this case's
        // check pass.
        fs::remove(path_);
        fs::remove(path_ + ".bad");
        WriteFile(path_, c.file);
        {
            auto table = Open();
            EXPECT_TRUE(table->GetEntries().empty()) << c.file;
            table->RegisterDevice("qm9", "z");
            std::string name;
            EXPECT_TRUE(table->GetDeviceName("qm9", "z", name));
            EXPECT_EQ(name, "dev1");
        }
        std::string log = c.log;
        // Replaces each "{path}" placeholder with the real path; most messages quote the path
        // twice, once inside the nested error text.
        for (auto at = log.find("{path}"); at != std::string::npos; at = log.find("{path}"))
            log.replace(at, 6, path_);
        EXPECT_TRUE(LogContains(log)) << log;
        EXPECT_EQ(ReadFile(path_ + ".bad"), c.file);
        EXPECT_EQ(ReadFile(path_), "[device0001]\nname=dev1\nmodel=qm9\nid=z\n");
    }
}

// device0001's bad name becomes dev2, not dev1, because device0002 further down already uses dev1.
// Names in use are gathered before automatic names are handed out.
TEST_F(DeviceNames, AutomaticNamesSkipNamesInUse)
{
    // An invalid name is replaced without taking a name used further down.
    WriteFile(path_,
              "[device0001]\nname=bad name\nmodel=qm1\nid=a\n"
              "[device0002]\nname=dev1\nmodel=qm2\nid=b\n");
    auto table = Open();
    std::vector<Entry> expected = {{"device0001", "dev2", "qm1", "a"}, {"device0002", "dev1", "qm2", "b"}};
    EXPECT_EQ(table->GetEntries(), expected);

    // A rename to a number ahead of the counter is skipped by later registrations.
    std::string reason;
    // With the counter at 2, a rename to dev3 puts a name ahead of it, so the next two
    // registrations skip dev3 and get dev4 and dev5.
    ASSERT_TRUE(table->RenameDevice("dev2", "dev3", false, reason)) << reason;
    table->RegisterDevice("qm3", "c");
    table->RegisterDevice("qm4", "d");
    std::string name3, name4;
    ASSERT_TRUE(table->GetDeviceName("qm3", "c", name3));
    ASSERT_TRUE(table->GetDeviceName("qm4", "d", name4));
    EXPECT_EQ(name3, "dev4");
    EXPECT_EQ(name4, "dev5");
}

// Cases run in order on one table, so each sees the earlier results. dev1→dev1 without force
// reports that the name exists, but with force it succeeds and keeps the entry. After dev1→scope,
// the forced scope→dev2 removes the qm2 entry, leaving one entry in section device0001.
TEST_F(DeviceNames, RenameAnswersItsReasonsAndForceTakesOverAName)
{
    auto table = Open();
    table->RegisterDevice("qm1", "a");  // dev1
    table->RegisterDevice("qm2", "b");  // dev2
    struct Case {
        std::string old_name;
        std::string new_name;
        bool force;
        bool ok;
        std::string reason;
    } cases[] = {
        {"dev1", "lab:1", false, false, "Device name cannot contain invalid character - ':'"},
        {"dev1", "a,b", false, false, "Device name cannot contain invalid character - ','"},
        {"dev1", "", false, false, "Device name cannot be empty."},
        {"dev1", std::string(MaxDeviceNameLength() + 1, 'x'), false, false, LongNameReason()},
        {"nosuch", "fine", false, false, "the device 'nosuch' does not exist."},
        {"dev1", "dev2", false, false, "the device 'dev2' already exists."},
        {"dev1", "dev1", false, false, "the device 'dev1' already exists."},
        {"dev1", "dev1", true, true, ""},  // own name: the entry stays
        {"dev1", "scope", false, true, ""},
        {"scope", "dev2", true, true, ""},  // the other dev2 entry goes away
    };
    for (const auto& c : cases) {
        std::string reason;
        // The reason is compared only on failure.
        EXPECT_EQ(table->RenameDevice(c.old_name, c.new_name, c.force, reason), c.ok)
            << c.old_name << " -> " << c.new_name;
        if (!c.ok) {
            EXPECT_EQ(reason, c.reason);
        }
    }
    std::vector<Entry> expected = {{"device0001", "dev2", "qm1", "a"}};
    EXPECT_EQ(table->GetEntries(), expected);
    EXPECT_EQ(ReadFile(path_), "[device0001]\nname=dev2\nmodel=qm1\nid=a\n");
}

TEST_F(DeviceNames, RegistrationRefusesFieldsTheFileCannotHold)
{
    auto table = Open();
    // A model carrying a newline and a section header, an empty id and an id with a leading space
    // are all refused: nothing is stored, nothing is written, and a log line says so.
    table->RegisterDevice("qm1\n[device0005]", "a");
    table->RegisterDevice("qm1", "");
    table->RegisterDevice("qm1", " a");
    EXPECT_TRUE(table->GetEntries().empty());
    EXPECT_EQ(ReadFile(path_), "");
    EXPECT_TRUE(LogContains("register device failed, invalid model or id"));
}

// The watcher reports events for device_name.ini only. Its own save appears as "other renamed to
// this name" because the save renames a new file onto the name. The scratch files other.ini and
// moved.ini must never show up in the log.
TEST_F(DeviceNames, WatcherLogsChangesOfTheFileOnly)
{
    auto table = Open();
    // The table's own save replaces the file by a rename.
    table->RegisterDevice("qm1", "a");
    EXPECT_TRUE(WaitForLog("\"device_name.ini\" other renamed to this name"));

    // Append mode changes the file in place without replacing it, so the watcher reports a
    // modification.
    std::ofstream(path_, std::ios::app) << "; edited by hand\n";
    EXPECT_TRUE(WaitForLog("\"device_name.ini\" modified"));

    WriteFile(folder_ + "other.ini", "x");
    fs::remove(folder_ + "other.ini");
    fs::rename(path_, folder_ + "moved.ini");
    EXPECT_TRUE(WaitForLog("\"device_name.ini\" renamed to other name"));
    // The file is moved back before removal so that the removal event concerns device_name.ini
    // itself.
    fs::rename(folder_ + "moved.ini", path_);
    fs::remove(path_);
    EXPECT_TRUE(WaitForLog("\"device_name.ini\" removed"));
    WriteFile(path_, "");
    EXPECT_TRUE(WaitForLog("\"device_name.ini\" added"));
    EXPECT_FALSE(LogContains("other.ini"));
    EXPECT_FALSE(LogContains("moved.ini"));
}

// A hard link shares the old file's contents. A rename onto device_name.ini replaces only the
// directory entry, so old.ini keeps the earlier bytes; a truncating rewrite would have changed
// old.ini as well.
TEST_F(DeviceNames, SaveReplacesTheFileWholeInsteadOfRewritingIt)
{
    auto table = Open();
    table->RegisterDevice("qm1", "a");
    const std::string before = ReadFile(path_);
    // A second link to the old file keeps what it held: the save writes a new
    // file and renames it over the old one, never truncating it in place.
    fs::create_hard_link(path_, folder_ + "old.ini");
    std::string reason;
    ASSERT_TRUE(table->RenameDevice("dev1", "scope", false, reason));
    EXPECT_EQ(ReadFile(folder_ + "old.ini"), before);
    EXPECT_EQ(ReadFile(path_), "[device0001]\nname=scope\nmodel=qm1\nid=a\n");
    // No temporary file from the save is left behind: only the table file, the link and the
    // daemon's own QmDaqDaemon_ files may remain.
    for (const auto& f : fs::directory_iterator(folder_)) {
        std::string n = f.path().filename().string();
        EXPECT_TRUE(n == "device_name.ini" || n == "old.ini" || n.starts_with("QmDaqDaemon_")) << n;
    }
}

// A folder that does not exist: the table still works in memory, and no directory is created.
// Three log lines are expected: the save failing at mkostemp, the load failing to open the file,
// and the watch failing with errno 2 (ENOENT).
TEST(DeviceNameFailures, UnwritableFolderIsLoggedAndLeavesNothingBehind)
{
    const std::string missing = std::string(std::getenv("QMDAQ_TEST_DIR")) + "/missing/";
    {
        DeviceNameManager table(missing, "device_name.ini");
        table.RegisterDevice("qm1", "a");
        std::string name;
        EXPECT_TRUE(table.GetDeviceName("qm1", "a", name));  // the table works without its file
    }
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_TRUE(LogContains("write ini file failed, std::exception, error = \"mkostemp: No such file or directory\""));
    EXPECT_TRUE(LogContains("parsing ini file failed, boost::property_tree::ini_parser_error, file = \"" + missing +
                            "device_name.ini\", error = \"cannot open file\""));
    EXPECT_TRUE(LogContains("while monitor config file, inotify_add_watch failed, errno = \"2\""));
}

TEST_F(DeviceNames, ConcurrentChangesEndWithTheLatestTableOnDisk)
{
    auto table = Open();
    std::vector<std::thread> threads;
    // Four threads register 20 devices each. Ids t*100+i run from 0 to 319 with no overlap, and
    // names t{t}n{i} are unique, so exactly 80 entries must remain.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&table, t] {
            for (int i = 0; i < 20; ++i) {
                std::string id = std::to_string(t * 100 + i);
                table->RegisterDevice("qm" + std::to_string(t), id);
                std::string name, reason;
                if (table->GetDeviceName("qm" + std::to_string(t), id, name))
                    table->RenameDevice(name, "t" + std::to_string(t) + "n" + std::to_string(i), false, reason);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    auto final_entries = table->GetEntries();
    EXPECT_EQ(final_entries.size(), 80u);
    // A second manager reads the file while the first still lives; equal entries show the last
    // save on disk holds the final table.
    DeviceNameManager reread(folder_, "device_name.ini");
    EXPECT_EQ(reread.GetEntries(), final_entries);
}

TEST_F(DeviceNames, ExitSavesTheTableOnceMore)
{
    auto table = Open();
    table->RegisterDevice("qm1", "a");
    // The file is removed before the table is destroyed, so its reappearance can only come from
    // the save in the destructor.
    fs::remove(path_);
    table.reset();
    EXPECT_EQ(ReadFile(path_), "[device0001]\nname=dev1\nmodel=qm1\nid=a\n");
}
