/*
 * Tests dispatch through constant tables of RequestEntry rows: each row has an operation name, a
 * least argument count, a member handler and, optionally, the code to give when too few arguments
 * arrive. DispatchRequest finds the row whose name matches exactly. It refuses unknown names and
 * short argument lists before any handler runs; otherwise it calls the handler on the given
 * object. Rows made by Serve take their name and count from a protocol declaration and rejoin a
 * last argument declared to hold commas. DispatchRequestReply returns the same result as JSON
 * text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/request_table.h"

namespace {

// Records which handler ran with how many arguments.
struct Server {
    // Stays empty unless a handler runs, so a case expecting "" proves the request was refused
    // first.
    std::string ran;

    // The code is the number of arguments received. at() would throw if fewer than two arrived, so
    // a passing short case shows the count check came first.
    invoke_result Two(const std::vector<std::string>& args)
    {
        ran = "Two";
        return {static_cast<int>(args.size()), args.at(0) + args.at(1)};
    }
    invoke_result None(const std::vector<std::string>& args)
    {
        ran = "None";
        return {static_cast<int>(args.size()), "none"};
    }
    invoke_result One(const std::vector<std::string>& args)
    {
        ran = "One";
        return {static_cast<int>(args.size()), args.at(0)};
    }
};

// The counts are minimums: "Two" with three arguments still runs and reports code 3. The "One" row
// gives ArgumentEmpty instead of ArgumentCountMismatch when its argument is missing.
constexpr RequestEntry<Server> kTable[] = {
    {"Two", 2, &Server::Two},
    {"None", 0, &Server::None},
    {"One", 1, &Server::One, ErrorCode::ArgumentEmpty},
};

// The refusals come before any handler runs; extra arguments reach it.
TEST(RequestTable, NamesCountsAndRefusals)
{
    struct Case {
        std::string operation;
        std::vector<std::string> args;
        int code;
        std::string message;
        std::string ran;
    };
    // Names must match exactly: "one" and "Two " (with a trailing space) are unknown. A single
    // empty argument still satisfies a count of one.
    const Case cases[] = {
        {"Two", {"a", "b"}, 2, "ab", "Two"},
        {"Two", {"a", "b", "c"}, 3, "ab", "Two"},
        {"Two", {"a"}, Code(ErrorCode::ArgumentCountMismatch), "argument number not match.", ""},
        {"None", {}, 0, "none", "None"},
        {"One", {}, Code(ErrorCode::ArgumentEmpty), "argument is empty.", ""},
        {"One", {""}, 1, "", "One"},
        {"one", {"x"}, Code(ErrorCode::NoSuchApi), "no such api.", ""},
        {"", {}, Code(ErrorCode::NoSuchApi), "no such api.", ""},
        {"Two ", {"a", "b"}, Code(ErrorCode::NoSuchApi), "no such api.", ""},
    };
    for (const auto& c : cases) {
        // The trace labels a failure with the operation and the argument count, since the same
        // operation appears in several cases.
        SCOPED_TRACE(c.operation + "/" + std::to_string(c.args.size()));
        // A fresh Server per case, so ran cannot carry over from an earlier case.
        Server server;
        const invoke_result result = DispatchRequest(kTable, server, c.operation, c.args);
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(server.ran, c.ran);
    }
}

// Records the arguments a declared request's handler was called with.
struct DeclaredServer {
    std::vector<std::string> got;

    invoke_result Record(const std::vector<std::string>& args)
    {
        got = args;
        return {0, ""};
    }
};

// Each row takes its name and count from the declaration and shares one recording handler, so only
// the declared arguments differ between requests.
constexpr RequestEntry<DeclaredServer> kDeclared[] = {
    Serve(qm_protocol::kSetDeviceChannelAttribute, &DeclaredServer::Record),
    Serve(qm_protocol::kStartTask, &DeclaredServer::Record),
    Serve(qm_protocol::kSetTaskAdcAttribute, &DeclaredServer::Record),
    Serve(qm_protocol::kGetDeviceChannelAttribute, &DeclaredServer::Record),
    Serve(qm_protocol::kSetTaskAttributes, &DeclaredServer::Record),
};

// A last argument declared to hold commas reaches the handler whole, its
// empty fields kept; other requests get their fields as they came.
TEST(RequestTable, ADeclaredLastArgumentIsRejoined)
{
    using Args = std::vector<std::string>;
    // got is what the handler must receive. For example, {"AIN0","Label","a","","b",""} becomes
    // "a,,b,": every field after the second is joined back with commas, empty ones included. For
    // kGetDeviceChannelAttribute and kSetTaskAttributes the extra fields stay separate.
    const struct {
        std::string operation;
        Args args;
        Args got;
    } cases[] = {
        {"QmDaqSetDeviceChannelAttribute", {"AIN0", "Label", "a", "", "b", ""}, {"AIN0", "Label", "a,,b,"}},
        {"QmDaqSetDeviceChannelAttribute", {"AIN0", "Label", "a"}, {"AIN0", "Label", "a"}},
        {"QmDaqSetDeviceChannelAttribute", {"AIN0", "Label", "", "x"}, {"AIN0", "Label", ",x"}},
        {"QmDaqStartTask", {"t"}, {"t"}},
        {"QmDaqStartTask", {"t", "1", "d/AIN0/Label=a", "b;d//X=1"}, {"t", "1", "d/AIN0/Label=a,b;d//X=1"}},
        {"SetTaskAdcAttribute", {"t", "1", "/bin/p", "AIN0", "AIN1"}, {"t", "1", "/bin/p", "AIN0,AIN1"}},
        {"QmDaqGetDeviceChannelAttribute", {"AIN0", "Label", "extra"}, {"AIN0", "Label", "extra"}},
        {"QmDaqSetTaskAttributes",
         {"t", "Channels", "d/AIN0", "d/AIN1", "1"},
         {"t", "Channels", "d/AIN0", "d/AIN1", "1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation + "/" + std::to_string(c.args.size()));
        DeclaredServer server;
        EXPECT_EQ(DispatchRequest(kDeclared, server, c.operation, c.args).code, 0);
        EXPECT_EQ(server.got, c.got);
    }
    // One argument short of kSetDeviceChannelAttribute's count is refused, and the handler never
    // runs, so got stays empty.
    DeclaredServer server;
    EXPECT_EQ(DispatchRequest(kDeclared, server, "QmDaqSetDeviceChannelAttribute", {"AIN0", "Label"}).code,
              Code(ErrorCode::ArgumentCountMismatch));
    EXPECT_TRUE(server.got.empty());
}

// An unknown name gives exactly the JSON text of the NoSuchApi result, so the reply and the result
// share one format.
TEST(RequestTable, ReplyIsTheResultJson)
{
    Server server;
    const std::string reply = DispatchRequestReply(kTable, server, "Nope", {});
    EXPECT_EQ(reply, to_json_format_string(make_invoke_result(ErrorCode::NoSuchApi)));
}

}  // namespace
