// Real processes, each with its own data folder.
#include <gtest/gtest.h>

#include <boost/date_time/gregorian/gregorian.hpp>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>

#include "common/invoke_result.h"
#include "common/zmq_requestor.h"
#include "child_process.h"
#include "test_util.h"

namespace {

// Creates a folder for one child under QMDAQ_TEST_DIR; create_directory does nothing if the folder
// already exists.
std::string ChildPublic(const char* name)
{
    const std::string dir = std::string(std::getenv("QMDAQ_TEST_DIR")) + "/" + name;
    std::filesystem::create_directory(dir);
    return dir;
}

}  // namespace

// The child gets its own PUBLIC folder, and its data folder is that path plus "/qmdaqdaemon/".
// Requests wait for the "ready" line, which the child prints only once it is serving.
TEST(TwoProcesses, NamedRequestOverIpcInAPrivateDataFolder)
{
    const std::string pub = ChildPublic("srv");
    const std::string folder = pub + "/qmdaqdaemon/";
    qmtest::Child child(QM_TEST_SERVER, {"serve"}, {"PUBLIC=" + pub});
    ASSERT_EQ(child.ReadLine(10000), "ready");

    ZmqRequestor requestor("ipc://" + folder + "QmDaqGlobalTask", "task request");
    // Echo replies with the argument count (2) as the code and the first argument as the message.
    const invoke_result known = requestor.DoRequestAndGetReplyMsg("Echo,hello,world");
    EXPECT_EQ(known.code, 2);
    EXPECT_EQ(known.message, "hello");
    const invoke_result unknown = requestor.DoRequestAndGetReplyMsg("QmDaqNothing");
    EXPECT_EQ(unknown.code, Code(ErrorCode::NoSuchApi));
    EXPECT_EQ(unknown.message, "no such api.");
    // Quit makes the child leave its wait and exit with status 0.
    EXPECT_EQ(requestor.DoRequestAndGetReplyMsg("Quit").code, 0);
    EXPECT_EQ(child.Wait(5000), 0);

    // Nobody serves any more.
    ZmqRequestor late("ipc://" + folder + "QmDaqGlobalTask", "task request", {}, 500);
    // With no server left, the 500 ms requestor gets RequestTimeout instead of blocking.
    const invoke_result timed_out = late.DoRequestAndGetReplyMsg("Echo,x");
    EXPECT_EQ(timed_out.code, Code(ErrorCode::RequestTimeout));
    EXPECT_EQ(timed_out.message, "the request timed out.");

    // The serving side traced both requests in its own log.
    const std::string log = qmtest::AllLogText(folder);
    // Matches a log stamp such as "[2000-01-01 00:00:00.000000]".
    const std::string stamp = R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}\])";
    EXPECT_TRUE(
        std::regex_search(log, std::regex(stamp + R"( \[debug\] : "test server" recv request : "Echo,hello,world"\n)")))
        << log;
    // The reply JSON is logged with its newlines escaped as "\n", hence the "\\n" in the pattern.
    EXPECT_TRUE(std::regex_search(
        log, std::regex(stamp + R"( \[debug\] : "test server" send reply : "\{\\n    "result_code": "2",)")))
        << log;
    EXPECT_TRUE(
        std::regex_search(log, std::regex(stamp + R"( \[debug\] : "test server" recv request : "QmDaqNothing"\n)")));
    // This process logged into its own folder, not the child's.
    EXPECT_EQ(qmtest::AllLogText().find("test server"), std::string::npos);
}

TEST(TwoProcesses, LogRotatesAtLocalMidnightIntoTheNextDate)
{
    // A time zone in which the child starts about 23:59:30 local time: it
    // waits for midnight, and a loaded machine may take seconds to start it.
    const std::time_t now = std::time(nullptr);
    // A POSIX TZ of QMT+h:m:s puts local time that many seconds behind UTC. With offset = (utc -
    // 86370) mod 86400, local time becomes 86370 s, which is 23:59:30. For example, at 01:00 UTC
    // (3600 s) the offset is 3630, "QMT+1:0:30", giving 23:59:30 local.
    const long utc_of_day = static_cast<long>(now % 86400);
    const long offset = ((utc_of_day - 86370) % 86400 + 86400) % 86400;
    const std::string tz = "TZ=QMT+" + std::to_string(offset / 3600) + ":" + std::to_string(offset / 60 % 60) + ":" +
                           std::to_string(offset % 60);
    const std::string pub = ChildPublic("mid");
    qmtest::Child child(QM_TEST_SERVER, {"midnight"}, {"PUBLIC=" + pub, tz});
    // Status 0 means the child logged on both sides of midnight. 2 means it started outside its
    // window and 4 means the day never changed; tz is printed on failure.
    ASSERT_EQ(child.Wait(120000), 0) << tz;

    const auto files = qmtest::LogFiles(pub + "/qmdaqdaemon/");
    // Rotation leaves exactly two files named QmDaqDaemon_<date>_<five digits>.log. The second
    // file's date must be the next day, and the indexes must be 00000 then 00001.
    ASSERT_EQ(files.size(), 2u);
    const std::regex name(R"(QmDaqDaemon_(\d{4}-\d{2}-\d{2})_(\d{5})\.log)");
    std::smatch first, second;
    const std::string n0 = files[0].filename().string(), n1 = files[1].filename().string();
    ASSERT_TRUE(std::regex_match(n0, first, name)) << n0;
    ASSERT_TRUE(std::regex_match(n1, second, name)) << n1;
    const auto d0 = boost::gregorian::from_simple_string(first[1].str());
    const auto d1 = boost::gregorian::from_simple_string(second[1].str());
    EXPECT_EQ(d1, d0 + boost::gregorian::days(1));
    EXPECT_EQ(first[2].str(), "00000");
    EXPECT_EQ(second[2].str(), "00001");
    // Each record is in the file for its own side of midnight.
    EXPECT_NE(qmtest::ReadFile(files[0]).find("[info] : before midnight\n"), std::string::npos);
    EXPECT_NE(qmtest::ReadFile(files[1]).find("[info] : after midnight\n"), std::string::npos);
}
