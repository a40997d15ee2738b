// A thread's round: what it throws becomes an outcome with its text, logged
// with the round's name when asked, and never leaves the round.
#include <gtest/gtest.h>

#include <zmq.hpp>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>

#include "common/thread_round.h"
#include "test_util.h"

namespace {

// raise is what the round runs. zmq_error is the errno carried by a zmq::error_t, or 0. failure is
// the plain RunRound text, and named is the text when iiopp::error is given as the template
// argument.
struct Case {
    const char* what;
    std::function<void()> raise;
    RoundOutcome::Kind kind;
    int zmq_error;
    std::string failure;  // also with iiopp::error named
    std::string named;    // with iiopp::error named
};

// Counts non-overlapping occurrences by restarting after each match; for example "aaaa" with "aa"
// gives 2.
std::size_t Count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// ETERM and EINTR become ContextEnded and Interrupted, with no failure text. Other zmq errors and
// other exceptions become Failed. An iiopp::error is named only when passed as the template
// argument; otherwise it reads as std::exception.
TEST(ThreadRound, EachKindGivesItsOutcomeAndText)
{
    // The expected texts come from what() at run time, so the test does not depend on the
    // platform's error wording.
    const std::string efsm = zmq::error_t(EFSM).what();
    const std::string eio = iiopp::error(EIO, "iio_device_attr_read").what();
    const Case cases[] = {
        {"none", [] {}, RoundOutcome::Done, 0, "", ""},
        {"zmq", [] { throw zmq::error_t(EFSM); }, RoundOutcome::Failed, EFSM, "zmq::error_t, msg = \"" + efsm + "\"",
         "zmq::error_t, msg = \"" + efsm + "\""},
        {"eterm", [] { throw zmq::error_t(ETERM); }, RoundOutcome::ContextEnded, ETERM, "", ""},
        {"eintr", [] { throw zmq::error_t(EINTR); }, RoundOutcome::Interrupted, EINTR, "", ""},
        {"iiopp", [] { throw iiopp::error(EIO, "iio_device_attr_read"); }, RoundOutcome::Failed, 0,
         "std::exception, msg = \"" + eio + "\"", "iiopp::error, msg = \"" + eio + "\""},
        {"std", [] { throw std::out_of_range("stoi"); }, RoundOutcome::Failed, 0, "std::exception, msg = \"stoi\"",
         "std::exception, msg = \"stoi\""},
        {"other", [] { throw 7; }, RoundOutcome::Failed, 0, "unknown exception", "unknown exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RoundOutcome plain = RunRound(c.raise);
        EXPECT_EQ(plain.kind, c.kind);
        EXPECT_EQ(plain.zmq_error, c.zmq_error);
        EXPECT_EQ(plain.failure, c.failure);
        RoundOutcome named = RunRound<iiopp::error>(c.raise);
        EXPECT_EQ(named.kind, c.kind);
        EXPECT_EQ(named.failure, c.named);
    }
}

// A failure is logged once with the round's name (alone without one); a
// round that returned, or whose context ends, logs nothing.
TEST(ThreadRound, LoggedRoundsNameTheirFailure)
{
    // made counts calls of the name builder, to show it runs only when a line is logged.
    int made = 0;
    const auto who = [&made] {
        ++made;
        return std::string("\"round-test\"");
    };
    EXPECT_EQ(RunLoggedRound(who, [] {}).kind, RoundOutcome::Done);
    EXPECT_EQ(RunLoggedRound(who, [] { throw zmq::error_t(ETERM); }).kind, RoundOutcome::ContextEnded);
    EXPECT_EQ(made, 0);  // the name is made for a log line only
    EXPECT_EQ(RunLoggedRound(who, [] { throw std::runtime_error("first failure"); }).kind, RoundOutcome::Failed);
    EXPECT_EQ(RunLoggedRound<iiopp::error>("while Round", [] { throw iiopp::error(EIO, "iio_read"); }).kind,
              RoundOutcome::Failed);
    // An empty name logs the failure text alone: "[error] : unknown exception".
    EXPECT_EQ(RunLoggedRound("", [] { throw 7; }).kind, RoundOutcome::Failed);
    EXPECT_EQ(made, 1);

    // Each Count must be exactly 1, so every failure is logged once and the ended context is not
    // logged.
    const std::string log = qmtest::AllLogText();
    EXPECT_EQ(Count(log, "[error] : \"round-test\", std::exception, msg = \"first failure\"\n"), 1u) << log;
    EXPECT_EQ(Count(log, "[error] : while Round, iiopp::error, msg = \"" +
                             std::string(iiopp::error(EIO, "iio_read").what()) + "\"\n"),
              1u)
        << log;
    EXPECT_EQ(Count(log, "[error] : unknown exception\n"), 1u) << log;
    EXPECT_EQ(Count(log, "Context was terminated"), 0u) << log;
}

}  // namespace
