/*
 * Exercises CatchAsResult, which runs a body returning invoke_result and turns any exception it
 * throws into an error code, text and result. The default mode counts a ZeroMQ error as a standard
 * exception; the ZmqErrors::AsZmqError mode gives it a code of its own. on_error gets each error's
 * code and text. If on_error returns a result, that result is used, with the bare text.
 * ExceptionKindName gives a name for each code.
 */
#include <gtest/gtest.h>

#include <zmq.hpp>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>

#include "common/catch_result.h"

namespace {

// One exception kind, with the codes it should map to in each mode and the text on_error should
// see.
struct Case {
    const char* what;
    std::function<void()> raise;
    ErrorCode as_std;  // reply servers: a ZeroMQ error is a standard exception
    ErrorCode as_zmq;  // requests and writes: a ZeroMQ error is a kind of its own
    std::string text;
};

// Each kind reaches on_error and the result with its code and text.
TEST(CatchResult, KindsCodesAndTexts)
{
    // The ZeroMQ text is taken from the library itself, not written out, so the comparison holds
    // whatever wording it uses.
    const std::string zmq_text = zmq::error_t(EFSM).what();
    const Case cases[] = {
        {"iiopp", [] { throw iiopp::error(EIO, "iio_device_attr_read"); }, ErrorCode::IioError, ErrorCode::IioError,
         iiopp::error(EIO, "iio_device_attr_read").what()},
        {"zmq", [] { throw zmq::error_t(EFSM); }, ErrorCode::StdException, ErrorCode::ZmqError, zmq_text},
        {"std", [] { throw std::out_of_range("stoi"); }, ErrorCode::StdException, ErrorCode::StdException, "stoi"},
        {"other", [] { throw 7; }, ErrorCode::UnknownException, ErrorCode::UnknownException, "unknown exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int seen = 0;
        std::string seen_text;
        // The body always throws; the "unreached" result is only there to give the lambda its
        // return type.
        const auto body = [&]() -> invoke_result {
            c.raise();
            return {0, "unreached"};
        };
        const auto note = [&](int code, const char* text) {
            seen = code;
            seen_text = text;
        };
        // Default mode: on_error gets the code and raw text, while the result's message is built
        // as make_exception_result builds it for that code and text.
        const invoke_result as_std = CatchAsResult(body, note);
        EXPECT_EQ(seen, Code(c.as_std));
        EXPECT_EQ(seen_text, c.text);
        EXPECT_EQ(as_std.code, Code(c.as_std));
        EXPECT_EQ(as_std.message, make_exception_result(c.as_std, c.text).message);

        // The same body in ZmqErrors::AsZmqError mode differs from the default only in the zmq
        // case.
        const invoke_result as_zmq = CatchAsResult<ZmqErrors::AsZmqError>(body, note);
        EXPECT_EQ(as_zmq.code, Code(c.as_zmq));
        EXPECT_EQ(as_zmq.message, make_exception_result(c.as_zmq, c.text).message);
    }
}

TEST(CatchResult, ASuccessPassesAndOnErrorCanGiveTheResult)
{
    bool called = false;
    // A body that returns normally passes its result through untouched, even a nonzero code, and
    // on_error is never called.
    const invoke_result ok = CatchAsResult(
        [] {
            return invoke_result{5, "fine"};
        },
        [&](int, const char*) { called = true; });
    EXPECT_FALSE(called);
    EXPECT_EQ(ok.code, 5);
    EXPECT_EQ(ok.message, "fine");

    // A result of on_error's own: the bare text, without the kind in front.
    const invoke_result bare =
        CatchAsResult([]() -> invoke_result { throw std::runtime_error("channel<AOUT1> can not enable."); },
                      [](int code, const char* text) {
                          // This on_error returns its own result, so the message stays the plain
                          // text, with no kind name added in front.
                          return invoke_result{code, text};
                      });
    EXPECT_EQ(bare.code, Code(ErrorCode::StdException));
    EXPECT_EQ(bare.message, "channel<AOUT1> can not enable.");
}

TEST(CatchResult, KindNames)
{
    // Each error code has a fixed name text, with "unknown exception" also used as the catch-all
    // text.
    EXPECT_STREQ(ExceptionKindName(Code(ErrorCode::IioError)), "iiopp::error");
    EXPECT_STREQ(ExceptionKindName(Code(ErrorCode::ZmqError)), "zmq::error_t");
    EXPECT_STREQ(ExceptionKindName(Code(ErrorCode::StdException)), "std::exception");
    EXPECT_STREQ(ExceptionKindName(Code(ErrorCode::UnknownException)), "unknown exception");
}

}  // namespace
