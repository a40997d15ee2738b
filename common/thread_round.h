#pragma once
// One round of a thread's loop with what it throws logged, so that nothing
// leaves the thread: the loop reads the outcome and goes on, retries or ends.
#include <zmq.hpp>

#include <cerrno>
#include <exception>
#include <string>
#include <type_traits>

#include "common/log.h"

struct RoundOutcome {
    enum Kind {
        Done,          // the round returned
        Failed,        // it threw; logged
        Interrupted,   // a ZeroMQ call was interrupted by a signal (EINTR); not logged
        ContextEnded,  // its ZeroMQ context ends (ETERM); not logged
    };
    Kind kind = Done;
    int zmq_error = 0;  // the number of the zmq::error_t thrown, if one was
};

// Runs round(); a throw is logged as `<who>, zmq::error_t, msg = "..."`,
// `<who>, std::exception, msg = "..."` or `<who>, unknown exception`. who is
// a text, or a callable that makes it (called only for a log line).
template <class Who, class Round>
RoundOutcome RunLoggedRound(const Who& who, Round&& round) noexcept
{
    const auto text = [&who]() -> std::string {
        if constexpr (std::is_invocable_v<const Who&>)
            return who();
        else
            return who;
    };
    try {
        try {
            round();
            return {};
        } catch (const zmq::error_t& e) {
            if (e.num() == ETERM) return {RoundOutcome::ContextEnded, e.num()};
            if (e.num() == EINTR) return {RoundOutcome::Interrupted, e.num()};
            LogError("{}, zmq::error_t, msg = \"{}\"", text(), e.what());
            return {RoundOutcome::Failed, e.num()};
        } catch (const std::exception& e) {
            LogError("{}, std::exception, msg = \"{}\"", text(), e.what());
        } catch (...) {
            LogError("{}, unknown exception", text());
        }
    } catch (...) {
        // The log itself failed: nothing more to say.
    }
    return {RoundOutcome::Failed, 0};
}
