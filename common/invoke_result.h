#pragma once
// Result of every request: a code (>= 0 success, often a length or count;
// < 0 an error) and a message (the payload on success, else the error text).
#include <cstdint>
#include <string>
#include <unordered_map>

#include "common/error_codes.h"

struct invoke_result {
    std::int32_t code = Code(ErrorCode::Uncaught);
    std::string message = "uncaught error";
};

// The codes of QM_ERROR_TABLE and their messages (kErrorTableSize of them).
// Never destroyed, like the endpoint names.
extern const std::unordered_map<int, std::string>& ApiErrorMessages;

// {code, table message}, or {Uncaught, "uncaught error"} for a code not in the table.
invoke_result make_invoke_result(int code);
invoke_result make_invoke_result(ErrorCode code);

// {code, prefix + text} for IioError .. UnknownException ("iiopp::error, ", "zmq::error_t, ",
// "std::exception, ", "unknown exception, "), {code, text} for any other code.
invoke_result make_exception_result(int code, const std::string& text);
invoke_result make_exception_result(ErrorCode code, const std::string& text);

// Result JSON {"result_code", "result_msg"}, both strings, pretty form with a
// final newline; "" when writing fails.
std::string to_json_format_string(const invoke_result& result);

// The result a result JSON carries, or {Uncaught, "uncaught error"}.
invoke_result from_json_format_string(const std::string& text);
