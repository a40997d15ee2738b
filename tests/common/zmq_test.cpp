/*
 * Checks the ZeroMQ request, reply and publish layer from the outside: the comma-separated command
 * text, how ZmqReplier turns each request into a handler call and each handler exception into a
 * coded reply, how ZmqRequestor reports time-outs, bad replies and ZeroMQ errors, and how
 * ZmqPublisher delivers frames. EchoHandler is the handler wherever a reply must be checked by
 * value, and RawExchange drives a replier with a plain REQ socket to send frames a requestor never
 * would. UniqueInproc gives each inproc test a name of its own. Inproc endpoints always come with
 * a context from TestContexts, since the classes refuse them otherwise.
 */
#include <gtest/gtest.h>

#include <zmq.hpp>

#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/fixtures/test_contexts.h"
#include "common/endpoints.h"
#include "common/happens_before.h"
#include "iio/iiopp_error.h"
#include "common/invoke_result.h"
#include "common/log.h"
#include "common/string_util.h"
#include "common/zmq_publisher.h"
#include "common/zmq_replier.h"
#include "common/message_limits.h"
#include "common/zmq_requestor.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace {

// Answers "Echo" with the argument count and the arguments joined by "|".
std::string EchoHandler(const std::string& op, const std::vector<std::string>& args)
{
    if (op != "Echo") return to_json_format_string(make_invoke_result(ErrorCode::NoSuchApi));
    // A "|" goes before each argument once joined is non-empty, so {"a", "", "b"} gives "a", then
    // "a|", then "a||b", and an empty argument in the middle stays visible.
    std::string joined;
    for (const auto& a : args)
        joined += (joined.empty() ? "" : "|") + a;
    // The code field carries the argument count and the message the joined text, so "Echo,a,,b"
    // answers code 3 with "a||b" and a bare "Echo" answers code 0 with an empty message.
    return to_json_format_string({static_cast<int>(args.size()), joined});
}

// A single counter serves every what, so no two calls give the same name, even with the same what.
std::string UniqueInproc(const char* what)
{
    static int n = 0;
    return fmt::format("inproc://test_{}_{}", what, ++n);
}

// One raw REQ exchange of the given frames; returns the reply frames.
std::vector<std::string> RawExchange(zmq::context_t& ctx, const std::string& endpoint,
                                     const std::vector<std::string>& frames)
{
    zmq::socket_t req(ctx, zmq::socket_type::req);
    // The 3000 ms receive time-out bounds a replier that never answers; linger 0 lets the socket
    // close at once without holding unsent frames.
    req.set(zmq::sockopt::rcvtimeo, 3000);
    req.set(zmq::sockopt::linger, 0);
    req.connect(endpoint);
    // Every frame but the last is sent with sndmore, so {"Echo,x", "ignored", "ignored"} goes out
    // as one request of three frames.
    for (std::size_t i = 0; i < frames.size(); ++i)
        req.send(zmq::buffer(frames[i]), i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    std::vector<std::string> out;
    // Reads until a frame without the more flag; a receive that times out ends the loop early with
    // what arrived, possibly nothing, which the callers' size checks catch.
    for (bool more = true; more;) {
        zmq::message_t m;
        if (!req.recv(m)) break;
        out.push_back(m.to_string());
        more = m.more();
    }
    return out;
}

}  // namespace

TEST(RequestText, BuildAndSplit)
{
    // BuildCommand joins its arguments with commas, formatting numbers as text and keeping empty
    // ones; a lone operation gets no trailing comma.
    EXPECT_EQ(BuildCommand("QmDaqGetDeviceAttribute", "SamplingSize"), "QmDaqGetDeviceAttribute,SamplingSize");
    EXPECT_EQ(BuildCommand("QmDaqGetTasks"), "QmDaqGetTasks");
    EXPECT_EQ(BuildCommand("Op", 12, "", 1.5), "Op,12,,1.5");

    // Split keeps empty fields at both ends and in the middle: k commas give k+1 fields, except
    // the empty text, which gives none.
    const struct {
        std::string text;
        std::vector<std::string> fields;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {",", {"", ""}},
        {"a,,b", {"a", "", "b"}},
        {"TerminateTask,", {"TerminateTask", ""}},
        {",a", {"", "a"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Split(c.text, ","), c.fields) << c.text;
    EXPECT_EQ(Split("a;b,c", ";,"), (std::vector<std::string>{"a", "b", "c"}));
    // SplitToSet drops repeats but keeps the empty field after the last comma; only the empty text
    // gives an empty set.
    EXPECT_EQ(SplitToSet("a,b,a,"), (std::unordered_set<std::string>{"a", "b", ""}));
    EXPECT_TRUE(SplitToSet("").empty());
    EXPECT_EQ(SplitTo<std::set<std::string>>("b,a,b"), (std::set<std::string>{"a", "b"}));
}

// The replier is never started: HandleRequest is called directly and the handler records what it
// got, so no socket exchange takes part.
TEST(Replier, HandleRequestPassesOperationAndEveryField)
{
    std::string seen_op;
    std::vector<std::string> seen_args;
    ZmqReplier replier("ipc://unused", "fields", [&](const std::string& op, const std::vector<std::string>& args) {
        seen_op = op;
        seen_args = args;
        return std::string("r");
    });
    // The first field is the operation and every later one an argument, empty ones included:
    // "TerminateTask," gives one empty argument, the empty request an empty operation and none.
    const struct {
        std::string request, op;
        std::vector<std::string> args;
    } cases[] = {
        {"QmDaqGetTasks", "QmDaqGetTasks", {}},
        {"QmDaqCreateTask,t1,,/usr/bin/prog", "QmDaqCreateTask", {"t1", "", "/usr/bin/prog"}},
        {"TerminateTask,", "TerminateTask", {""}},
        {"", "", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(replier.HandleRequest(c.request), "r");
        EXPECT_EQ(seen_op, c.op) << c.request;
        EXPECT_EQ(seen_args, c.args) << c.request;
    }
}

TEST(Replier, HandlerExceptionsBecomeCodedReplies)
{
    // Std exceptions, zmq::error_t among them, map to StdException, iiopp::error to IioError and
    // anything else to UnknownException; log is a piece of the expected error line.
    const struct {
        std::function<void()> thrower;
        int code;
        std::string message, log;
    } cases[] = {
        {[] { throw std::out_of_range("index 9"); }, Code(ErrorCode::StdException), "std::exception, index 9",
         "\"thrower\", std::exception, msg = \"index 9\""},
        {[] { throw iiopp::error(5, "iio_buffer_refill"); }, Code(ErrorCode::IioError),
         std::string("iiopp::error, ") + iiopp::error(5, "iio_buffer_refill").what(),
         "\"thrower\", iiopp::error, msg = \"iio_buffer_refill: "},
        {[] { throw zmq::error_t(); }, Code(ErrorCode::StdException), "std::exception, ",
         "\"thrower\", std::exception, msg = \""},
        {[] { throw 42; }, Code(ErrorCode::UnknownException), "unknown exception, unknown exception",
         "\"thrower\", unknown exception"},
    };
    for (const auto& c : cases) {
        ZmqReplier replier("ipc://unused", "thrower", [&](const std::string&, const std::vector<std::string>&) {
            c.thrower();
            return std::string();
        });
        const invoke_result r = from_json_format_string(replier.HandleRequest("Op,a"));
        EXPECT_EQ(r.code, c.code);
        // Only the start is compared, since the text after the exception's type comes from its
        // what().
        EXPECT_EQ(r.message.substr(0, c.message.size()), c.message);
        EXPECT_NE(qmtest::AllLogText().find("[error] : " + c.log), std::string::npos) << c.log;
    }
    // An empty RequestHandler also ends in a StdException reply rather than an exception out of
    // HandleRequest.
    ZmqReplier empty("ipc://unused", "empty", RequestHandler());
    EXPECT_EQ(from_json_format_string(empty.HandleRequest("Op")).code, Code(ErrorCode::StdException));
}

TEST(Replier, InprocNeedsASharedContext)
{
    const auto expect_refused = [](auto make) {
        try {
            make();
            ADD_FAILURE() << "not refused";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "inproc address must be used with inproc context");
        }
    };
    // The replier, the requestor and the publisher all refuse an inproc address when built without
    // a context.
    expect_refused([] { ZmqReplier r("inproc://x", "r", EchoHandler); });
    expect_refused([] { ZmqRequestor r("inproc://x", "r"); });
    expect_refused([] { ZmqPublisher p("inproc://x", "p"); });
}

TEST(Replier, AnswersOverIpcAndTracesInTheLog)
{
    const std::string endpoint = QmDaqGlobalTaskEndpoint;
    ZmqReplier replier(endpoint, "task manager", EchoHandler);
    replier.Start();
    ASSERT_TRUE(replier.IsServing());
    ZmqRequestor requestor(endpoint, "task request");
    // Split into Echo with the arguments a, "" and b, so the reply is code 3 with "a||b".
    const invoke_result known = requestor.DoRequestAndGetReplyMsg("Echo,a,,b");
    EXPECT_EQ(known.code, 3);
    EXPECT_EQ(known.message, "a||b");
    const invoke_result unknown = requestor.DoRequestAndGetReplyMsg("Nope");
    EXPECT_EQ(unknown.code, Code(ErrorCode::NoSuchApi));
    EXPECT_EQ(unknown.message, "no such api.");
    replier.Stop();
    EXPECT_FALSE(replier.IsServing());
    const std::string log = qmtest::AllLogText();
    // Request and reply are logged at debug level under the replier's quoted name; the reply as
    // its JSON text, hence the escaped newline before "result_code".
    EXPECT_NE(log.find("] [debug] : \"task manager\" recv request : \"Echo,a,,b\"\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] [debug] : \"task manager\" send reply : \"{\\n    \"result_code\": \"3\""),
              std::string::npos);
}

TEST(Replier, OneReplyPerMessageEvenEmptyOrMultiFrame)
{
    const std::string endpoint = UniqueInproc("frames");
    std::atomic<int> calls{0};
    ZmqReplier replier(
        endpoint, "frames",
        [&](const std::string& op, const std::vector<std::string>& a) {
            ++calls;
            return EchoHandler(op, a);
        },
        qm_test::TestContexts().device_requests);
    replier.Start();
    // A single empty frame is answered with NoSuchApi by the replier itself, without a handler
    // call, still as exactly one reply frame.
    auto reply = RawExchange(*qm_test::TestContexts().device_requests, endpoint, {""});
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0], to_json_format_string(make_invoke_result(ErrorCode::NoSuchApi)));
    EXPECT_EQ(calls, 0);
    // Only the first frame is the request; the extra frames are dropped and the reply is still one
    // frame.
    reply = RawExchange(*qm_test::TestContexts().device_requests, endpoint, {"Echo,x", "ignored", "ignored"});
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(from_json_format_string(reply[0]).message, "x");
    // Still serving afterwards.
    ZmqRequestor requestor(endpoint, "frames request", qm_test::TestContexts().device_requests);
    EXPECT_EQ(requestor.DoRequestAndGetReplyMsg("Echo,y").message, "y");
    EXPECT_EQ(calls, 2);
}

TEST(Requestor, TimeOutBadReplyAndZeroMqErrors)
{
    // Nobody bound.
    ZmqRequestor lonely("ipc://" + GetDataFolder() + "nobody", "lonely", {}, 300);
    const invoke_result timed_out = lonely.DoRequestAndGetReplyMsg("Echo");
    EXPECT_EQ(timed_out.code, Code(ErrorCode::RequestTimeout));
    EXPECT_EQ(timed_out.message, "the request timed out.");

    // A peer that answers something that is not a result.
    const std::string endpoint = UniqueInproc("garbage");
    zmq::socket_t rep(*qm_test::TestContexts().device_requests, zmq::socket_type::rep);
    rep.bind(endpoint);
    std::thread peer([&] {
        zmq::message_t m;
        if (rep.recv(m)) rep.send(zmq::str_buffer("garbage"));
    });
    ZmqRequestor requestor(endpoint, "garbage request", qm_test::TestContexts().device_requests, 3000);
    const invoke_result bad = requestor.DoRequestAndGetReplyMsg("Echo");
    peer.join();
    rep.close();
    // A reply that is not a JSON result is reported as Uncaught with "uncaught error".
    EXPECT_EQ(bad.code, Code(ErrorCode::Uncaught));
    EXPECT_EQ(bad.message, "uncaught error");

    // A request the replier would drop unread is refused at once, with a
    // time-out far longer than the test may take.
    ZmqRequestor patient("ipc://" + GetDataFolder() + "nobody", "patient", {}, 60 * 1000);
    // The expected text shows kMaxRequestBytes is 1048576; one byte more gives InvalidArgument
    // naming both sizes.
    const invoke_result too_long = patient.DoRequestAndGetReplyMsg(std::string(kMaxRequestBytes + 1, 'x'));
    EXPECT_EQ(too_long.code, Code(ErrorCode::InvalidArgument));
    EXPECT_EQ(too_long.message, "the request of 1048577 bytes is longer than the 1048576 bytes a request may have.");

    // A malformed endpoint is a ZeroMQ error.
    ZmqRequestor broken("nonsense://x", "broken");
    const invoke_result err = broken.DoRequestAndGetReplyMsg("Echo");
    EXPECT_EQ(err.code, Code(ErrorCode::ZmqError));
    EXPECT_EQ(err.message.rfind("zmq::error_t, ", 0), 0u);
    EXPECT_NE(
        qmtest::AllLogText().find("] [error] : broken -> ZmqRequestor::DoRequestAndGetReplyMsg, zmq::error_t, msg = "),
        std::string::npos);
}

TEST(Requestor, AWaitThatMayGoOnEndsWhenToldAndAReplyStillArrives)
{
    const std::string endpoint = UniqueInproc("silent");
    zmq::socket_t rep(*qm_test::TestContexts().device_requests, zmq::socket_type::rep);
    rep.bind(endpoint);
    // A minute-long time-out: only the stop can end the wait in time.
    const ZmqRequestor requestor(endpoint, "stoppable request", qm_test::TestContexts().device_requests, 60000);
    std::atomic<bool> go_on{true};
    // The second argument is a predicate polled during the wait; once it returns false the wait
    // ends.
    auto waiting = std::async(std::launch::async,
                              [&] { return requestor.DoRequestAndGetReplyMsg("Echo", [&] { return go_on.load(); }); });
    zmq::message_t request;
    // Receiving first proves the request is out, so flipping go_on afterwards tests a stop during
    // the wait, not before the send.
    ASSERT_TRUE(rep.recv(request));  // the request is out, nobody answers
    go_on = false;
    // 30 s is half the time-out, so a ready future can only come from the predicate; such an end
    // is reported as RequestTimeout.
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(waiting.get().code, Code(ErrorCode::RequestTimeout));

    // While it may go on, the reply is taken as usual.
    ZmqReplier echo(UniqueInproc("echo"), "echo", EchoHandler, qm_test::TestContexts().device_requests);
    echo.Start();
    const ZmqRequestor asked(echo.Endpoint(), "echo request", qm_test::TestContexts().device_requests, 60000);
    const invoke_result answered = asked.DoRequestAndGetReplyMsg(BuildCommand("Echo", "a", "b"), [] { return true; });
    EXPECT_EQ(answered.code, 2);
    EXPECT_EQ(answered.message, "a|b");
}

TEST(Replier, StartStopLifecycle)
{
    const std::string endpoint = UniqueInproc("life");
    {
        ZmqReplier never(endpoint, "never", EchoHandler, qm_test::TestContexts().device_requests);
        const auto t0 = std::chrono::steady_clock::now();
        never.Stop();
        // No thread to wait for: far less than a request time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
    }

    // The handler is built before the replier exists, so it reaches it through self, set right
    // after construction.
    ZmqReplier* self = nullptr;
    std::string stop_outcome;  // written by the serving thread before its reply
    ZmqReplier replier(
        endpoint, "life",
        [&](const std::string& op, const std::vector<std::string>& a) {
            if (op == "StopYourself") {
                // The request came through ZeroMQ, after Start.
                QM_HAPPENS_AFTER(self);
                try {
                    // Stop on the serving thread cannot wait for itself; the test expects
                    // std::system_error with resource_deadlock_would_occur, which
                    // std::thread::join raises when a thread joins itself.
                    self->Stop();
                    stop_outcome = "returned";
                } catch (const std::system_error& e) {
                    stop_outcome = e.code() == std::errc::resource_deadlock_would_occur ? "deadlock" : e.what();
                }
                QM_HAPPENS_BEFORE(&stop_outcome);
            }
            return EchoHandler(op, a);
        },
        qm_test::TestContexts().device_requests);
    self = &replier;
    replier.Start();
    replier.Start();  // already running: nothing happens
    QM_HAPPENS_BEFORE(self);
    ZmqRequestor requestor(endpoint, "life request", qm_test::TestContexts().device_requests);
    // The handler falls through to EchoHandler, so NoSuchApi shows the reply still went out after
    // the failed Stop.
    EXPECT_EQ(requestor.DoRequestAndGetReplyMsg("StopYourself").code, Code(ErrorCode::NoSuchApi));
    QM_HAPPENS_AFTER(&stop_outcome);
    EXPECT_EQ(stop_outcome, "deadlock");
    // From the test thread Stop works; a 200 ms request then finds nobody and times out.
    replier.Stop();
    EXPECT_EQ(ZmqRequestor(endpoint, "late", qm_test::TestContexts().device_requests, 200)
                  .DoRequestAndGetReplyMsg("Echo")
                  .code,
              Code(ErrorCode::RequestTimeout));
    // Started again after a stop it binds again.
    replier.Start();
    EXPECT_EQ(requestor.DoRequestAndGetReplyMsg("Echo,again").message, "again");
}

TEST(Replier, SecondBindFailsVisiblyAndTheFirstKeepsServing)
{
    const std::string endpoint = UniqueInproc("twice");
    ZmqReplier first(endpoint, "first", EchoHandler, qm_test::TestContexts().device_requests);
    ZmqReplier second(endpoint, "second", EchoHandler, qm_test::TestContexts().device_requests);
    first.Start();
    // A failed bind does not throw: it logs a ZeroMQ error under "second" and leaves that replier
    // not serving.
    second.Start();
    EXPECT_TRUE(first.IsServing());
    EXPECT_FALSE(second.IsServing());
    EXPECT_NE(qmtest::AllLogText().find("] [error] : \"second\", zmq::error_t, msg = \""), std::string::npos);
    EXPECT_EQ(
        ZmqRequestor(endpoint, "r", qm_test::TestContexts().device_requests).DoRequestAndGetReplyMsg("Echo,1").code, 1);
    // Once the name is free, the failed one can be started again.
    first.Stop();
    // Up to 3000 tries 10 ms apart, about 30 s, so a name not yet free right after first.Stop does
    // not fail the test.
    for (int i = 0; i < 3000 && !second.IsServing(); ++i) {
        second.Start();
        if (!second.IsServing()) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(second.IsServing());
    EXPECT_EQ(
        ZmqRequestor(endpoint, "r", qm_test::TestContexts().device_requests).DoRequestAndGetReplyMsg("Echo,1,2").code,
        2);
}

TEST(Replier, LeavesItsLoopWhenItsContextEnds)
{
    auto ctx = std::make_shared<zmq::context_t>();
    ZmqReplier replier("inproc://ending", "ending", EchoHandler, ctx);
    replier.Start();
    ASSERT_TRUE(replier.IsServing());
    // Shutting down the context must end the replier's loop by itself; the loop below waits up to
    // about 30 s for that.
    ctx->shutdown();
    for (int i = 0; i < 3000 && replier.IsServing(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(replier.IsServing());
    replier.Stop();
}

TEST(Publisher, WithoutSubscribersPublishesQuietly)
{
    const std::size_t log_before = qmtest::AllLogText().size();
    ZmqPublisher publisher(QmDaqDeviceUpdateEndpoint, "device manager");
    const std::string payload = "dev1,dev2";
    for (int i = 0; i < 2000; ++i)
        publisher.Publish(payload.data(), payload.size(), false);
    publisher.Publish(nullptr, 0, false);
    EXPECT_EQ(qmtest::AllLogText().size(), log_before);
}

TEST(Publisher, DeliversMultiFrameMessages)
{
    const std::string endpoint = FormatEndpoint(ChannelDataInprocEndpoint, "dev1", "AIN1");
    ZmqPublisher publisher(endpoint, "device<dev1>,channel<AIN1>", qm_test::TestContexts().channel_data);
    zmq::socket_t sub(*qm_test::TestContexts().channel_data, zmq::socket_type::sub);
    sub.set(zmq::sockopt::subscribe, "");
    sub.set(zmq::sockopt::rcvtimeo, 50);
    sub.connect(endpoint);
    const std::string head = "header", body = "samples";
    std::vector<std::string> got;
    // A subscription reaches the PUB side only some time after connect and earlier messages are
    // dropped, so the pair is published again up to 100 times.
    for (int i = 0; i < 100 && got.empty(); ++i) {  // until the subscription has arrived
        publisher.Publish(head.data(), head.size(), true);
        publisher.Publish(body.data(), body.size(), false);
        zmq::message_t m;
        while (sub.recv(m)) {
            got.push_back(m.to_string());
            if (!m.more()) break;
        }
    }
    EXPECT_EQ(got, (std::vector<std::string>{head, body}));
}

TEST(Publisher, InprocNameAlreadyBoundThrows)
{
    const std::string endpoint = UniqueInproc("pub");
    ZmqPublisher first(endpoint, "first", qm_test::TestContexts().channel_data);
    // Unlike ZmqReplier::Start, which logs a failed bind, the publisher's constructor throws
    // zmq::error_t when the name is taken.
    EXPECT_THROW(ZmqPublisher(endpoint, "second", qm_test::TestContexts().channel_data), zmq::error_t);
}

namespace {
void IgnoreSignal(int) {}
}  // namespace

// A host's signal handler (installed without SA_RESTART) interrupts the
// requestor's waits; the request goes on with the time that is left.
TEST(Requestor, SignalsDuringTheWaitDoNotEndTheRequest)
{
    // sa_flags stays 0, without SA_RESTART, so interrupted calls return with EINTR instead of
    // restarting; old keeps the previous action.
    struct sigaction action {};
    struct sigaction old {};
    action.sa_handler = IgnoreSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);

    const std::string endpoint = MakeIpcEndpoint("SlowEcho", 0);
    // Each answered request waits at least 400 ms, through about 80 signals sent 5 ms apart.
    ZmqReplier replier(endpoint, "slow", [](const std::string& op, const std::vector<std::string>& args) {
        std::this_thread::sleep_for(400ms);
        return EchoHandler(op, args);
    });
    replier.Start();
    const pthread_t requester = ::pthread_self();
    std::atomic<bool> done{false};
    std::thread signaller([&] {
        while (!done) {
            ::pthread_kill(requester, SIGUSR1);
            std::this_thread::sleep_for(5ms);
        }
    });
    const invoke_result plain = ZmqRequestor(endpoint, "r", {}, 3000).DoRequestAndGetReplyMsg("Echo,a");
    const invoke_result sliced =
        ZmqRequestor(endpoint, "r", {}, 3000).DoRequestAndGetReplyMsg("Echo,b", [] { return true; });
    // A 100 ms time-out against a 400 ms handler must still end as RequestTimeout despite the
    // interruptions.
    const invoke_result late = ZmqRequestor(endpoint, "r", {}, 100).DoRequestAndGetReplyMsg("Echo,c");
    // The signaller stops before the old action is restored, since SIGUSR1 under its default
    // action ends the process.
    done = true;
    signaller.join();
    ::sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(plain.code, 1) << plain.message;
    EXPECT_EQ(plain.message, "a");
    EXPECT_EQ(sliced.code, 1) << sliced.message;
    // Interruptions do not stretch the time-out either.
    EXPECT_EQ(late.code, Code(ErrorCode::RequestTimeout)) << late.message;
}

// An endpoint in a folder this user may not enter answers at once with a text
// that says so, instead of waiting out the time-out.
TEST(Requestor, AnEndpointOfAnotherUserIsRefusedAtOnce)
{
    const std::string folder = std::string(std::getenv("QMDAQ_TEST_DIR")) + "/private";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string endpoint = "ipc://" + folder + "/QmDaqGlobalTask";
    EXPECT_FALSE(IpcEndpointRefused(endpoint));
    EXPECT_FALSE(IpcEndpointRefused("inproc://x"));

    // Another user: a child that leaves root, or the folder closed to its owner.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Only the child runs this branch and reports by exit code: 0 for ZmqError with "permission
    // denied", 1 for any other reply, 2 if it could not change user or mode; _exit skips the
    // atexit handlers and static destructors inherited from the test process.
    if (child == 0) {
        // As root the child takes uid and gid 65534; otherwise it removes every permission from
        // the folder, which then shuts out its owner too.
        if (::geteuid() == 0 ? ::setgid(65534) != 0 || ::setuid(65534) != 0 : ::chmod(folder.c_str(), 0) != 0)
            ::_exit(2);
        // A wait would end in RequestTimeout after an hour.
        const invoke_result r = ZmqRequestor(endpoint, "stranger", {}, 3600000).DoRequestAndGetReplyMsg("Any");
        ::_exit(r.code == Code(ErrorCode::ZmqError) && r.message.find("permission denied") != std::string::npos ? 0
                                                                                                                : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::chmod(folder.c_str(), 0700);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
