#pragma once
// The error the IIO object wrapper throws: a positive error number in the
// generic category, with the failing function's name in the text.
#include <string>
#include <system_error>

namespace iiopp {

class error : public std::system_error {
public:
  error(int err, const std::string &function)
      : std::system_error(err, std::generic_category(), function) {}
};

} // namespace iiopp
