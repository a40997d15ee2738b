#pragma once
// The one boundary of every exported function: no C++ exception leaves it.
#include <zmq.hpp>

#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "client/last_result.h"
#include "common/error_codes.h"
#include "common/zmq_requestor.h"

// An exception of an export's body becomes ZmqError (ZeroMQ), StdException
// (standard) or UnknownException (anything else), stored as the thread's last
// result.
inline int StoreFailure(ErrorCode code, const char* what) noexcept
{
    try {
        return StoreLastResult(make_exception_result(Code(code), what));
    } catch (...) {
        // No room for the text: the code alone.
        ThreadLastResult().code = Code(code);
        ThreadLastResult().message.clear();
        return Code(code);
    }
}

// A text argument longer than kMaxTextArgumentBytes; the export ends with
// InvalidArgument naming the argument.
struct TextArgumentTooLong {
    const char* argument;
};

// Runs body (giving the export's int result) behind the guard below. A call
// without a time-out of its own waits for the daemon at most one request's
// time-out in all (CallDeadline), however many requests it makes.
template <class Body>
int GuardExport(Body&& body) noexcept;
// The same for a call with a time-out of its own, which bounds its waits
// itself.
template <class Body>
int GuardTimedExport(Body&& body) noexcept;

template <class Body>
int GuardExportWithin(Body&& body, bool own_time) noexcept
{
    try {
        std::optional<CallDeadline> deadline;
        if (!own_time) deadline.emplace(std::chrono::milliseconds(kDefaultRequestTimeoutMs));
        return body();
    } catch (const TextArgumentTooLong& e) {
        try {
            return StoreLastResult(
                {Code(ErrorCode::InvalidArgument), std::string("the argument \"") + e.argument + "\" is longer than " +
                                                       std::to_string(kMaxTextArgumentBytes) + " bytes."});
        } catch (...) {
            return StoreFailure(ErrorCode::InvalidArgument, e.argument);
        }
    } catch (const zmq::error_t& e) {
        return StoreFailure(ErrorCode::ZmqError, e.what());
    } catch (const std::exception& e) {
        return StoreFailure(ErrorCode::StdException, e.what());
    } catch (...) {
        return StoreFailure(ErrorCode::UnknownException, "unknown exception");
    }
}

template <class Body>
int GuardExport(Body&& body) noexcept
{
    return GuardExportWithin(std::forward<Body>(body), false);
}

template <class Body>
int GuardTimedExport(Body&& body) noexcept
{
    return GuardExportWithin(std::forward<Body>(body), true);
}

// A null text argument reads as "". One longer than kMaxTextArgumentBytes
// throws TextArgumentTooLong naming it (argument); GuardExport reports it.
inline const char* TextArg(const char* text, const char* argument)
{
    if (!text) return "";
    if (::strnlen(text, kMaxTextArgumentBytes + 1) > kMaxTextArgumentBytes) throw TextArgumentTooLong{argument};
    return text;
}
