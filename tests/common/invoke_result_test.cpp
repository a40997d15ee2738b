/*
 * Tests result codes and their JSON form. make_invoke_result looks a code up in ApiErrorMessages,
 * and any code not found becomes -20000 with "uncaught error". make_exception_result prefixes the
 * text with the exception kind for -12001 to -12004 only. to_json_format_string and
 * from_json_format_string write and read the result_code/result_msg object. In each malformed case
 * tested, the reader returns the fallback result and logs the failure instead of throwing.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/invoke_result.h"
#include "common/log.h"
#include "common/string_util.h"
#include "test_util.h"

// Code 0 is in the table too, so it holds 0 plus kErrorTableSize - 1 negative codes. If
// kErrorTableSize is 36, the loop checks -10001 through -10035, and -10036 is the first code past
// the table. The size check rules out any extra entries.
TEST(ErrorTable, HoldsEveryCodeVerbatim)
{
    // Every code from -10001 down to the last one has a text, with no gap.
    EXPECT_EQ(ApiErrorMessages.size(), kErrorTableSize);
    for (int code = -10001; code > -10001 - static_cast<int>(kErrorTableSize - 1); --code)
        EXPECT_EQ(ApiErrorMessages.count(code), 1u) << code;
    const struct {
        int code;
        const char* message;
    } cases[] = {
        {0, "success."},
        {-10001, "no such api."},
        {-10020, "it is not a valid IPv4 address."},
        {-10023, "the task do not exists, or not be created by you."},
        {-10026, "operation timeout."},
        {-10027, "the task has not been started yet, or one of the requested devices for the task is offline."},
        {-10030, "the request timed out."},
        {-10032, "the operation is not supported"},
        {-10033, "samples were lost: the reader fell behind."},
        {-10034, "the daemon could not be started."},
        {-10035, "the daemon ended before it answered."},
    };
    for (const auto& c : cases) {
        const invoke_result r = make_invoke_result(c.code);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.message, c.message);
    }
}

// A default invoke_result equals the fallback that unknown codes map to. Positive codes, -10000
// just above the table and the exception codes -12001 and -12003 are all replaced by -20000 rather
// than kept with an empty message.
TEST(ErrorTable, UnknownCodesAreNotKept)
{
    const invoke_result def;
    EXPECT_EQ(def.code, -20000);
    EXPECT_EQ(def.message, "uncaught error");
    // The first code past the end of the table, then codes of no table.
    const int past_table = -10001 - static_cast<int>(kErrorTableSize - 1);
    for (int code : {past_table, -12001, -12003, -20000, 1, -10000}) {
        const invoke_result r = make_invoke_result(code);
        EXPECT_EQ(r.code, -20000) << code;
        EXPECT_EQ(r.message, "uncaught error");
    }
}

// Only -12001 to -12004 get "<kind>, " before the text. Any other code, in the table or not, keeps
// the text as given and also keeps its own code, unlike make_invoke_result.
TEST(ExceptionResult, PrefixesOnlyTheFourExceptionCodes)
{
    const struct {
        int code;
        std::string text, message;
    } cases[] = {
        {-12001, "iio_create_context: io error", "iiopp::error, iio_create_context: io error"},
        {-12002, "Resource temporarily unavailable", "zmq::error_t, Resource temporarily unavailable"},
        {-12003, "vector", "std::exception, vector"},
        {-12004, "unknown exception", "unknown exception, unknown exception"},
        {-10005, "text", "text"},
        {7, "payload", "payload"},
    };
    for (const auto& c : cases) {
        const invoke_result r = make_exception_result(c.code, c.text);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.message, c.message);
    }
}

// The code is written as a quoted string, with members indented four spaces and a trailing
// newline. 2147483647 checks that the largest int is written in full.
TEST(ResultJson, WritesThePrettyFormByteForByte)
{
    EXPECT_EQ(to_json_format_string(make_invoke_result(-10001)),
              "{\n    \"result_code\": \"-10001\",\n    \"result_msg\": \"no such api.\"\n}\n");
    EXPECT_EQ(to_json_format_string({2147483647, ""}),
              "{\n    \"result_code\": \"2147483647\",\n    \"result_msg\": \"\"\n}\n");
}

TEST(ResultJson, EscapesAndReadsBack)
{
    const std::string message = std::string("a/b\"c\\d\n\t\r\b\f") + '\x01' + '\x1f' + '\x7f' + "\xC3\xBC" + '\0' + "z";
    const std::string json = to_json_format_string({12, message});
    EXPECT_EQ(json,
              "{\n    \"result_code\": \"12\",\n    \"result_msg\": "
              "\"a\\/b\\\"c\\\\d\\n\\t\\r\\b\\f\\u0001\\u001F\x7F\xC3\xBC\\u0000z\"\n}\n");
    const invoke_result back = from_json_format_string(json);
    EXPECT_EQ(back.code, 12);
    EXPECT_EQ(back.message, message);
}

// The code may come as a JSON string or a number, and member order and extra members are ignored.
// The code must parse whole as an int, so "7x", "" and 2147483648 (one past the int maximum) fall
// back. So does 100000-deep bracket nesting.
TEST(ResultJson, ReaderTakesOnlyAWholeIntegerCodeAndAMessage)
{
    const struct {
        std::string text;
        int code;
        std::string message;
    } cases[] = {
        {R"({"result_code": "7", "result_msg": "abc"})", 7, "abc"},
        {R"({"result_code": 7, "result_msg": "abc", "extra": "x"})", 7, "abc"},
        {R"({"result_msg": "abc", "result_code": "-2147483648"})", -2147483647 - 1, "abc"},
        {R"({"result_code": "2147483647", "result_msg": ""})", 2147483647, ""},
        {R"({"result_code": "7x", "result_msg": "abc"})", -20000, "uncaught error"},
        {R"({"result_code": "2147483648", "result_msg": "abc"})", -20000, "uncaught error"},
        {R"({"result_code": "7"})", -20000, "uncaught error"},
        {R"({"result_msg": "abc"})", -20000, "uncaught error"},
        {R"({"result_code": "", "result_msg": "abc"})", -20000, "uncaught error"},
        {"", -20000, "uncaught error"},
        {"not json", -20000, "uncaught error"},
        {"[1, 2]", -20000, "uncaught error"},
        {std::string(100000, '[') + std::string(100000, ']'), -20000, "uncaught error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        const invoke_result r = from_json_format_string(c.text);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.message, c.message);
    }
}

// The parse error and the bad number are logged under the function's name with distinct kinds:
// json_parser_error and std::exception.
TEST(ResultJson, DaemonLogsReadFailures)
{
    (void)from_json_format_string("{");
    (void)from_json_format_string(R"({"result_code": "x", "result_msg": "m"})");
    const std::string log = qmtest::AllLogText();
    EXPECT_NE(log.find("[error] : from_json_format_string, boost::property_tree::json_parser_error, msg = \""),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[error] : from_json_format_string, std::exception, msg = \""), std::string::npos) << log;
}

// Every reply is valid UTF-8: ill-formed parts become U+FFFD, one for each
// maximal ill-formed part; well-formed text passes unchanged.
TEST(ResultJson, IllFormedUtf8BecomesTheReplacementCharacter)
{
    // U+FFFD encoded as UTF-8.
    const std::string r = "\xEF\xBF\xBD";
    // A truncated but otherwise valid prefix such as E2 82 is one part. Bytes that can never lead
    // or continue a valid sequence count alone. So overlong C0 AF, surrogate ED A0 80 and F4 90 80
    // 80 (above U+10FFFF) give two, three and four replacements.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"a\xff\xfe"
         "b",
         "a" + r + r + "b"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"cut \xe2\x82", "cut " + r},
        {"\xe2\x82"
         "x",
         r + "x"},
        {"overlong \xc0\xaf", "overlong " + r + r},
        {"surrogate \xed\xa0\x80", "surrogate " + r + r + r},
        {"too high \xf4\x90\x80\x80", "too high " + r + r + r + r},
        {"lone \x80", "lone " + r},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ToValidUtf8(c.in), c.out) << c.in;
        // IsValidUtf8 is true exactly when the conversion changes nothing.
        EXPECT_EQ(IsValidUtf8(c.in), c.in == c.out) << c.in;
        // The replacement happens when the JSON is written, so the reader gets the replaced text,
        // not the original bytes.
        const std::string json = to_json_format_string({0, c.in});
        EXPECT_TRUE(IsValidUtf8(json)) << json;
        EXPECT_EQ(from_json_format_string(json).message, c.out);
    }
}
