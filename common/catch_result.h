#pragma once
// A request step whose exceptions become its result.
#include <exception>

#include "common/coded_error.h"
#include "common/iiopp_error.h"
#include "common/invoke_result.h"

// body() gives the step's invoke_result. What it throws becomes the code and
// text of a coded_error, IioError (iiopp::error), StdException (another
// std::exception) or UnknownException ("unknown exception"); on_error(code, text) is called first, text being the
// exception's what() or "unknown exception", so the caller can log it.
template <class Body, class OnError>
invoke_result CatchAsResult(Body&& body, OnError&& on_error)
{
    try {
        return body();
    } catch (const coded_error& e) {
        on_error(Code(e.code()), e.what());
        return make_exception_result(e.code(), e.what());
    } catch (const iiopp::error& e) {
        on_error(Code(ErrorCode::IioError), e.what());
        return make_exception_result(ErrorCode::IioError, e.what());
    } catch (const std::exception& e) {
        on_error(Code(ErrorCode::StdException), e.what());
        return make_exception_result(ErrorCode::StdException, e.what());
    } catch (...) {
        on_error(Code(ErrorCode::UnknownException), "unknown exception");
        return make_exception_result(ErrorCode::UnknownException, "unknown exception");
    }
}
