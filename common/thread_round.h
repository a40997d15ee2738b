#pragma once
// One round of a thread's loop (or one step that must not throw) with what
// it throws caught, so that nothing leaves the thread: the caller reads the
// outcome and goes on, retries or ends.
#include <zmq.hpp>

#include <cerrno>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "common/log.h"
#include "iio/iiopp_error.h"

struct RoundOutcome {
    enum Kind {
        Done,          // the round returned
        Failed,        // it threw
        Interrupted,   // a ZeroMQ call was interrupted by a signal (EINTR); not logged
        ContextEnded,  // its ZeroMQ context ends (ETERM); not logged
    };
    Kind kind = Done;
    int zmq_error = 0;  // the number of the zmq::error_t thrown, if one was
    // Failed: what was thrown, as log lines name it: `<kind>, msg = "..."`
    // (kind "zmq::error_t", "std::exception" or a named kind) or
    // "unknown exception".
    std::string failure;
};

// The name a log line gives an exception type that a round names on its own
// (RunRound<iiopp::error>): a specialization with `value`.
template <class E>
struct RoundExceptionName;
template <>
struct RoundExceptionName<iiopp::error> {
    static constexpr const char* value = "iiopp::error";
};

namespace thread_round_detail {

inline std::string FailureText(const char* kind, const char* what)
{
    return std::string(kind) + ", msg = \"" + what + "\"";
}

// Runs round() under a catch of each named type, the first named outermost;
// false when one was caught (failure set).
template <class... Named>
struct NamedCatch {
    template <class Round>
    static bool Run(Round& round, std::string&)
    {
        round();
        return true;
    }
};
template <class E, class... Rest>
struct NamedCatch<E, Rest...> {
    template <class Round>
    static bool Run(Round& round, std::string& failure)
    {
        try {
            return NamedCatch<Rest...>::Run(round, failure);
        } catch (const E& e) {
            failure = FailureText(RoundExceptionName<E>::value, e.what());
            return false;
        }
    }
};

}  // namespace thread_round_detail

// Runs round() and logs nothing. A zmq::error_t is named "zmq::error_t",
// another std::exception "std::exception", each type of Named by its
// RoundExceptionName (before the others), anything else "unknown exception".
template <class... Named, class Round>
RoundOutcome RunRound(Round&& round) noexcept
{
    RoundOutcome outcome;
    try {
        try {
            if (!thread_round_detail::NamedCatch<Named...>::Run(round, outcome.failure))
                outcome.kind = RoundOutcome::Failed;
            return outcome;
        } catch (const zmq::error_t& e) {
            if (e.num() == ETERM) return {RoundOutcome::ContextEnded, e.num(), {}};
            if (e.num() == EINTR) return {RoundOutcome::Interrupted, e.num(), {}};
            outcome = {RoundOutcome::Failed, e.num(), {}};
            outcome.failure = thread_round_detail::FailureText("zmq::error_t", e.what());
        } catch (const std::exception& e) {
            outcome.kind = RoundOutcome::Failed;
            outcome.failure = thread_round_detail::FailureText("std::exception", e.what());
        } catch (...) {
            outcome.kind = RoundOutcome::Failed;
            outcome.failure = "unknown exception";
        }
    } catch (...) {
        // The text could not be made: the round failed all the same.
        outcome.kind = RoundOutcome::Failed;
    }
    return outcome;
}

// RunRound, and a failure logged at error level as `<who>, <failure>` (the
// failure alone when who is empty). who is a text, or a callable that makes
// it (called only for a log line).
template <class... Named, class Who, class Round>
RoundOutcome RunLoggedRound(const Who& who, Round&& round) noexcept
{
    RoundOutcome outcome = RunRound<Named...>(std::forward<Round>(round));
    if (outcome.kind != RoundOutcome::Failed) return outcome;
    try {
        std::string text;
        if constexpr (std::is_invocable_v<const Who&>)
            text = who();
        else
            text = who;
        if (text.empty())
            LogError("{}", outcome.failure);
        else
            LogError("{}, {}", text, outcome.failure);
    } catch (...) {
        // The log itself failed: nothing more to say.
    }
    return outcome;
}
