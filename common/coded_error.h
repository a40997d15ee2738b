#pragma once
// A failure that carries the result code its request answers and a text that
// says what was wrong (which device, channel, attribute and value).
#include <stdexcept>
#include <string>

#include "common/error_codes.h"

class coded_error : public std::runtime_error {
public:
    coded_error(ErrorCode code, const std::string& text) : std::runtime_error(text), code_(code) {}
    ErrorCode code() const noexcept { return code_; }

private:
    ErrorCode code_;
};
