/*
 * Checks that the data folder is "$PUBLIC/qmdaqdaemon/", is made with mode 0700 and is held as one
 * cached string. Also checks that the stored endpoint names are that folder plus a name whose "{}"
 * placeholders are still unfilled. FormatEndpoint fills the placeholders in argument order and
 * leaves braces in the folder part alone. MakeCheckedEndpoint refuses values that would leave the
 * folder or break the comma-separated name, and it refuses socket paths over 107 bytes.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "common/daemon_constants.h"
#include "common/data_folder.h"
#include "common/endpoints.h"

TEST(DataFolderOfProcess, IsPublicQmdaqdaemonWithMode0700)
{
    // PUBLIC must be set in the environment of the process running these checks.
    const std::string expected = std::string(std::getenv("PUBLIC")) + "/qmdaqdaemon/";
    EXPECT_EQ(GetDataFolder(), expected);
    // The same address on each call shows the folder string is computed once and returned by
    // reference.
    EXPECT_EQ(&GetDataFolder(), &GetDataFolder());
    struct stat st {};
    ASSERT_EQ(::stat(expected.c_str(), &st), 0);
    // Only the permission bits are compared, so the file-type bits in st_mode do not matter.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(DeviceNameFilePath, expected + "device_name.ini");
    EXPECT_EQ(DeviceNameFileNameW, L"device_name.ini");
    EXPECT_EQ(DataFolderW, std::wstring(expected.begin(), expected.end()));
    EXPECT_STREQ(AoutPrefix, "Aout");
}

TEST(Endpoints, StoredNamesKeepTheirPlaceholders)
{
    const std::string ipc = "ipc://" + GetDataFolder();
    const struct {
        const std::string& endpoint;
        std::string expected;
    } cases[] = {
        {QmDaqDeviceConfigEndpoint, ipc + "QmDaqDeviceConfig,{}"},
        {QmDaqGlobalTaskEndpoint, ipc + "QmDaqGlobalTask"},
        {QmDaqDeviceManagerEndpoint, ipc + "QmDaqDeviceManager"},
        {QmDaqDeviceUpdateEndpoint, ipc + "QmDaqDeviceUpdate"},
        {QmDaqDaemonShowEndpoint, ipc + "QmDaqDaemonShow"},
        {QmDaqIioDevicesEndpoint, ipc + "QmDaqIioDevices"},
        {QmDaqTaskAdcEndpoint, ipc + "QmDaqTaskAdc,{},{},{}"},
        {QmDaqTaskDacEndpoint, ipc + "QmDaqTaskDac,{},{},{}"},
        {QmDaqTaskResultDacEndpoint, ipc + "QmDaqTaskResultDac,{},{}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.endpoint, c.expected);
}

TEST(Endpoints, FilledPerDeviceTaskAndChannel)
{
    const std::string ipc = "ipc://" + GetDataFolder();
    EXPECT_EQ(FormatEndpoint(QmDaqDeviceConfigEndpoint, "dev1"), ipc + "QmDaqDeviceConfig,dev1");
    EXPECT_EQ(FormatEndpoint(QmDaqTaskAdcEndpoint, "t1", "dev1", "AIN1"), ipc + "QmDaqTaskAdc,t1,dev1,AIN1");
    EXPECT_EQ(FormatEndpoint(QmDaqTaskResultDacEndpoint, "t1", "dev1"), ipc + "QmDaqTaskResultDac,t1,dev1");
    EXPECT_EQ(FormatEndpoint(ChannelDataInprocEndpoint, "dev1", "AIN2"), "inproc://channel_data,dev1,AIN2");
    EXPECT_EQ(FormatEndpoint(GlobalTaskEventServerEndpoint), "inproc://global_task_event_server");
}

TEST(Endpoints, FolderHoldingBracesIsNeverFormatted)
{
    // The braces in the folder are not treated as placeholders: only the trailing ones after the
    // name are filled, and a value containing "{}" is inserted as it stands.
    const std::string stored = "ipc:///tmp/we{ir}d{/qmdaqdaemon/QmDaqTaskAdc,{},{},{}";
    EXPECT_EQ(FormatEndpoint(stored, "t1", "d{}", "AIN1"), "ipc:///tmp/we{ir}d{/qmdaqdaemon/QmDaqTaskAdc,t1,d{},AIN1");
    // No folder at all: the name is relative to the current directory.
    EXPECT_EQ(FormatEndpoint(std::string("ipc://QmDaqDeviceConfig,{}"), "dev1"), "ipc://QmDaqDeviceConfig,dev1");
}

TEST(Endpoints, CheckedNamesStayInsideTheFolder)
{
    EXPECT_EQ(MakeCheckedEndpoint(QmDaqTaskAdcEndpoint, "t1", "dev1", "AIN1"),
              FormatEndpoint(QmDaqTaskAdcEndpoint, "t1", "dev1", "AIN1"));
    // Empty names, path separators, "..", braces, commas and newlines are all refused, both in the
    // task endpoint and in the in-process device endpoint.
    for (const char* bad : {"", "../x", "a/b", "..", "x{}", "a,b", "a\nb"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(MakeCheckedEndpoint(QmDaqTaskAdcEndpoint, bad, "dev1", "AIN1"));
        EXPECT_FALSE(MakeCheckedEndpoint(DeviceConfigInprocEndpoint, bad));
    }
    // The whole socket path must fit 107 bytes.
    const std::size_t used = FormatEndpoint(QmDaqDeviceConfigEndpoint, "").size() - 6;
    ASSERT_LT(used, 107u);
    EXPECT_TRUE(MakeCheckedEndpoint(QmDaqDeviceConfigEndpoint, std::string(107 - used, 'd')));
    EXPECT_FALSE(MakeCheckedEndpoint(QmDaqDeviceConfigEndpoint, std::string(108 - used, 'd')));
}
