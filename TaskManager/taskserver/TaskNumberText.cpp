#include "TaskManager/taskserver/TaskNumberText.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>

namespace qm_taskserver {

std::uint64_t StoullText(const std::string& text)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    const int saved = errno;
    errno = 0;
    const unsigned long long value = std::strtoull(begin, &end, 10);
    const int err = errno;
    errno = saved;
    if (end == begin) {
        throw std::invalid_argument("invalid stoull argument");
    }
    if (err == ERANGE) {
        throw std::out_of_range("stoull argument out of range");
    }
    return static_cast<std::uint64_t>(value);
}

std::optional<int> ParseClientPid(const std::string& text)
{
    if (text.empty() || text.size() > 10 || text[0] == '0') {
        return std::nullopt;
    }
    long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    if (value > INT_MAX) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

}  // namespace qm_taskserver
