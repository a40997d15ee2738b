#pragma once
// The one boundary of every exported function: no C++ exception leaves it.
#include <zmq.hpp>

#include <exception>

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

template <class Body>
int GuardExport(Body&& body) noexcept
{
    try {
        return body();
    } catch (const zmq::error_t& e) {
        return StoreFailure(ErrorCode::ZmqError, e.what());
    } catch (const std::exception& e) {
        return StoreFailure(ErrorCode::StdException, e.what());
    } catch (...) {
        return StoreFailure(ErrorCode::UnknownException, "unknown exception");
    }
}

// A null text argument reads as "".
inline const char* TextArg(const char* text)
{
    return text ? text : "";
}
