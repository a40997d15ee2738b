#pragma once
// Result of every request: a code (>= 0 success, often a length or count;
// < 0 an error) and a message (the payload on success, else the error text).
#include <cstdint>
#include <string>
#include <unordered_map>

#include "common/error_codes.h"

struct invoke_result {
    std::int32_t code = -20000;
    std::string message = "uncaught error";
};

// The 34 known codes and their messages (0 and -10001 .. -10033).
extern const std::unordered_map<int, std::string> ApiErrorMessages;

// {code, table message}, or {-20000, "uncaught error"} for a code not in the table.
invoke_result make_invoke_result(int code);
invoke_result make_invoke_result(ErrorCode code);

// {code, prefix + text} for -12001 .. -12004 ("iiopp::error, ", "zmq::error_t, ",
// "std::exception, ", "unknown exception, "), {code, text} for any other code.
invoke_result make_exception_result(int code, const std::string& text);

// Result JSON {"result_code", "result_msg"}, both strings, pretty form with a
// final newline; "" when writing fails.
std::string to_json_format_string(const invoke_result& result);

// The result a result JSON carries, or {-20000, "uncaught error"}.
invoke_result from_json_format_string(const std::string& text);
