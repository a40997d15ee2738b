#pragma once
// A request step whose exceptions become its result.
#include <zmq.hpp>

#include <exception>
#include <type_traits>

#include "common/coded_error.h"
#include "common/error_codes.h"
#include "iio/iiopp_error.h"
#include "common/invoke_result.h"

// How a step reads a zmq::error_t: as the standard exception it is (the reply
// servers), or as a kind of its own, ZmqError (requests and writes that send).
enum class ZmqErrors { AsStdException, AsZmqError };

// True for the codes of the exception kinds (IioError .. UnknownException).
constexpr bool IsExceptionKind(int code)
{
    return code <= Code(ErrorCode::IioError) && code >= Code(ErrorCode::UnknownException);
}

// The kind's name as log lines write it: "iiopp::error", "zmq::error_t",
// "std::exception" or "unknown exception".
constexpr const char* ExceptionKindName(int code)
{
    switch (code) {
    case Code(ErrorCode::IioError):
        return "iiopp::error";
    case Code(ErrorCode::ZmqError):
        return "zmq::error_t";
    case Code(ErrorCode::StdException):
        return "std::exception";
    default:
        return "unknown exception";
    }
}

namespace catch_result_detail {

template <class OnError>
invoke_result Caught(OnError& on_error, ErrorCode kind, const char* text)
{
    if constexpr (std::is_same_v<std::invoke_result_t<OnError&, int, const char*>, invoke_result>) {
        return on_error(Code(kind), text);
    } else {
        on_error(Code(kind), text);
        return make_exception_result(kind, text);
    }
}

}  // namespace catch_result_detail

// body() gives the step's invoke_result. What it throws becomes the code and
// text of a coded_error, IioError (iiopp::error), ZmqError (zmq::error_t, when Zmq says so), StdException
// (another std::exception) or UnknownException ("unknown exception").
// on_error(code, text) is called with that code and the exception's what() (or
// "unknown exception"), so the caller can log and undo; when it returns an
// invoke_result that is the step's result, else make_exception_result(code, text).
template <ZmqErrors Zmq = ZmqErrors::AsStdException, class Body, class OnError>
invoke_result CatchAsResult(Body&& body, OnError&& on_error)
{
    using catch_result_detail::Caught;
    try {
        return body();
    } catch (const coded_error& e) {
        return Caught(on_error, e.code(), e.what());
    } catch (const iiopp::error& e) {
        return Caught(on_error, ErrorCode::IioError, e.what());
    } catch (const zmq::error_t& e) {
        return Caught(on_error, Zmq == ZmqErrors::AsZmqError ? ErrorCode::ZmqError : ErrorCode::StdException, e.what());
    } catch (const std::exception& e) {
        return Caught(on_error, ErrorCode::StdException, e.what());
    } catch (...) {
        return Caught(on_error, ErrorCode::UnknownException, "unknown exception");
    }
}
