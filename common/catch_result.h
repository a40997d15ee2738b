#pragma once
// A request step whose exceptions become its result.
#include <exception>

#include "common/iiopp_error.h"
#include "common/invoke_result.h"

// body() gives the step's invoke_result. What it throws becomes -12001
// (iiopp::error), -12003 (another std::exception) or -12004 ("unknown
// exception"); on_error(code, text) is called first, text being the
// exception's what() or "unknown exception", so the caller can log it.
template <class Body, class OnError>
invoke_result CatchAsResult(Body&& body, OnError&& on_error)
{
    try {
        return body();
    } catch (const iiopp::error& e) {
        on_error(-12001, e.what());
        return make_exception_result(-12001, e.what());
    } catch (const std::exception& e) {
        on_error(-12003, e.what());
        return make_exception_result(-12003, e.what());
    } catch (...) {
        on_error(-12004, "unknown exception");
        return make_exception_result(-12004, "unknown exception");
    }
}
