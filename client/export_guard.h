#pragma once
// The one boundary of every exported function: no C++ exception leaves it.
#include <zmq.hpp>

#include <cstring>
#include <exception>
#include <string>

#include "client/last_result.h"
#include "common/error_codes.h"

// Runs body (giving the export's int result); an exception becomes ZmqError
// (ZeroMQ), StdException (standard) or UnknownException (anything else), stored as the
// thread's last result.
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

template <class Body>
int GuardExport(Body&& body) noexcept
{
    try {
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

// A null text argument reads as "". One longer than kMaxTextArgumentBytes
// throws TextArgumentTooLong naming it (argument); GuardExport reports it.
inline const char* TextArg(const char* text, const char* argument)
{
    if (!text) return "";
    if (::strnlen(text, kMaxTextArgumentBytes + 1) > kMaxTextArgumentBytes) throw TextArgumentTooLong{argument};
    return text;
}
