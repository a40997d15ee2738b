#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "common/endpoints.h"
#include "common/invoke_result.h"
#include "common/log.h"
#include "common/zmq_replier.h"
#include "common/zmq_requestor.h"
#include "test_util.h"

TEST(LogFile, OneLinePerRecordInTheDaemonFormat)
{
    LogDebug("first record");
    LogInfo("second {} with {}", "record", 2);
    LogError("third record");
    const auto files = qmtest::LogFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(
        std::regex_match(files[0].filename().string(), std::regex(R"(QmDaqDaemon_\d{4}-\d{2}-\d{2}_00000\.log)")));
    const std::string text = qmtest::ReadFile(files[0]);
    const std::string stamp = R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}\])";
    EXPECT_TRUE(std::regex_match(
        text, std::regex(stamp + R"( \[debug\] : first record\n)" + stamp + R"( \[info\] : second record with 2\n)" +
                         stamp + R"( \[error\] : third record\n)")))
        << text;
}

TEST(LogFile, RotatesAt10MiBIntoTheNextCounter)
{
    const std::string chunk(kLogRecordMaxBytes, 'x');
    for (int i = 0; i < 2570; ++i)  // a little over 10 MiB
        LogInfo(chunk);
    LogInfo("after rotation");
    const auto files = qmtest::LogFiles();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_NE(files[0].filename().string().find("_00000.log"), std::string::npos);
    EXPECT_NE(files[1].filename().string().find("_00001.log"), std::string::npos);
    EXPECT_LE(std::filesystem::file_size(files[0]), 10485760u + chunk.size() + 100);
    EXPECT_NE(qmtest::ReadFile(files[1]).find("after rotation"), std::string::npos);
}

// A long request is logged cut, with its full length noted.
TEST(LogFile, RequestTextsAreCutAt1KiB)
{
    const std::string endpoint = QmDaqGlobalTaskEndpoint;
    ZmqReplier replier(endpoint, "task manager", [](const std::string&, const std::vector<std::string>&) {
        return to_json_format_string(make_invoke_result(ErrorCode::NoSuchApi));
    });
    replier.Start();
    const std::string request = "Big," + std::string(100 * 1024, 'r');
    EXPECT_EQ(ZmqRequestor(endpoint, "test").DoRequestAndGetReplyMsg(request).code, Code(ErrorCode::NoSuchApi));
    replier.Stop();
    const std::string log = qmtest::AllLogText();
    const auto at = log.find("recv request : \"Big,");
    ASSERT_NE(at, std::string::npos);
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_LT(line.size(), 1100u);
    EXPECT_NE(line.find("[... 102404 bytes in all]"), std::string::npos) << line;
    // A short text is logged whole; a cut never splits a character.
    EXPECT_EQ(LogText("short"), "short");
    const std::string cut = LogText(std::string(1023, 'a') + "\xc3\xa9" + std::string(10, 'b'));
    EXPECT_EQ(cut.substr(0, 1024), std::string(1023, 'a') + "[");
}

// A record of any length is written as a line of at most 4 KiB of its
// text: its start and its end, what was cut noted between them, never
// inside a character. 2,000 records quoting a 100 KiB argument stay in the
// first file (160 such lines used to fill it).
TEST(LogFile, LongRecordsKeepTheirStartAndEnd)
{
    const std::string text =
        "task : \"\xc3\xa9" + std::string(102400, 'n') + "\", task create failed, the task name is invalid.";
    for (int i = 0; i < 2000; ++i)
        LogError(text);
    const auto files = qmtest::LogFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::string log = qmtest::ReadFile(files[0]);
    const auto at = log.find("[error] : task : \"");
    ASSERT_NE(at, std::string::npos);
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_LT(line.size(), kLogRecordMaxBytes + 100);
    EXPECT_EQ(line.rfind("[error] : task : \"\xc3\xa9nnn", 0), 0u) << line.substr(0, 100);
    EXPECT_NE(line.find("nnn[... " + std::to_string(text.size() - kLogRecordHeadBytes - kLogRecordTailBytes) + " of " +
                        std::to_string(text.size()) + " bytes cut ...]nnn"),
              std::string::npos);
    EXPECT_EQ(line.substr(line.size() - 53), "nnnnn\", task create failed, the task name is invalid.");

    EXPECT_EQ(LogRecordText("short"), "short");
    const std::string exact(kLogRecordMaxBytes, 'x');
    EXPECT_EQ(LogRecordText(exact), exact);
    // A cut never splits a character: 'a' x 3071 then "é" across the head's end.
    const std::string cut =
        LogRecordText(std::string(kLogRecordHeadBytes - 1, 'a') + "\xc3\xa9" + std::string(5000, 'b'));
    EXPECT_EQ(cut.substr(0, kLogRecordHeadBytes), std::string(kLogRecordHeadBytes - 1, 'a') + "[");
}

// Rotated files are bounded, those of earlier runs included (the oldest go).
TEST(LogFile, KeepsABoundedNumberOfRotatedFiles)
{
    const std::string folder = GetDataFolder() + "rotation/";
    std::filesystem::create_directory(folder);
    const auto past = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 30);
    for (int i = 0; i < 5; ++i) {
        const std::string old = folder + "QmDaqDaemon_2020-01-01_0000" + std::to_string(i) + ".log";
        std::ofstream(old) << "old run\n";
        std::filesystem::last_write_time(old, past + std::chrono::minutes(i));
    }
    AddLogFileSink(folder, 4096, 3);
    const std::string record(1000, 'x');
    for (int i = 0; i < 100; ++i)
        LogInfo(record);
    const auto files = qmtest::LogFiles(folder);
    EXPECT_LE(files.size(), 4u);  // three kept and the one being written
    for (const auto& f : files)
        EXPECT_EQ(f.filename().string().find("2020-01-01"), std::string::npos) << f;
}

// What is not printable reaches the file escaped, valid UTF-8 as it is.
TEST(LogFile, EscapesWhatIsNotPrintable)
{
    const struct {
        std::string text;
        std::string logged;
    } cases[] = {
        {"plain text", "plain text"},
        {"line\nbreak\r\ttab", "line\\nbreak\\r\\ttab"},
        {std::string("nul\0bel\x07"
                     "del\x7f",
                     12),
         "nul\\x00bel\\x07del\\x7F"},
        {"caf\xc3\xa9 \xe6\xb8\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\xb8\xac \xf0\x9f\x98\x80"},
        {"bad \xff\xfe lead", "bad \\xFF\\xFE lead"},
        {"cut \xe6\xb8", "cut \\xE6\\xB8"},
        {"overlong \xc0\xaf", "overlong \\xC0\\xAF"},
        {"surrogate \xed\xa0\x80", "surrogate \\xED\\xA0\\x80"},
        {"c1 \xc2\x85 end", "c1 \\u0085 end"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EscapeLogText(c.text), c.logged) << c.logged;

    LogInfo("task : \"{}\", raw", std::string("t\x01\xff\n", 4));
    const std::string log = qmtest::AllLogText();
    EXPECT_NE(log.find("task : \"t\\x01\\xFF\\n\", raw\n"), std::string::npos) << log;
}

// A record is cut after it is escaped: 16 KiB of control bytes, four
// characters each once escaped, still make a line of about 4 KiB, and no
// cut splits an escape.
TEST(LogFile, RecordsAreCutAfterEscaping)
{
    LogError("controls:" + std::string(16384, '\x01') + ":end");
    const std::string log = qmtest::AllLogText();
    const auto at = log.find("[error] : controls:");
    ASSERT_NE(at, std::string::npos);
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_LT(line.size(), kLogRecordMaxBytes + 100);
    EXPECT_EQ(line.rfind("[error] : controls:\\x01\\x01", 0), 0u) << line.substr(0, 100);
    EXPECT_EQ(line.substr(line.size() - 12), "\\x01\\x01:end");
    // Whole escapes on both sides of the note.
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(\\x01\[\.\.\. \d+ of \d+ bytes cut \.\.\.\]\\x01)"))) << line;

    // An escape across the head's end goes whole to the part cut away, one
    // across the tail's start whole to the tail.
    const std::string head_side = std::string(kLogRecordHeadBytes - 2, 'a') + "\\x01" + std::string(5000, 'b');
    EXPECT_EQ(LogRecordText(head_side).substr(0, kLogRecordHeadBytes - 1),
              std::string(kLogRecordHeadBytes - 2, 'a') + "[");
    const std::string tail_side = std::string(5000, 'a') + "\\u0085" + std::string(kLogRecordTailBytes - 3, 'b');
    const std::string cut = LogRecordText(tail_side);
    EXPECT_EQ(cut.substr(cut.size() - kLogRecordTailBytes - 3), "\\u0085" + std::string(kLogRecordTailBytes - 3, 'b'));
}

// Debug records are written only when asked for (the daemon's option or
// its environment); info and above always.
TEST(LogFile, DebugRecordsOnlyWhenAskedFor)
{
    SetDebugLogging(false);
    LogDebug("unasked debug record");
    LogInfo("plain info record");
    SetDebugLogging(true);
    LogDebug("asked debug record");
    const std::string log = qmtest::AllLogText();
    EXPECT_EQ(log.find("unasked debug record"), std::string::npos);
    EXPECT_NE(log.find("[info] : plain info record"), std::string::npos);
    EXPECT_NE(log.find("[debug] : asked debug record"), std::string::npos);
}
