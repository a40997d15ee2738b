/*
 * Parses decimal texts for the task server and checks client processes. StoullText leaves the
 * caller's errno as it was, ParseClientPid accepts only a canonical pid text, and IsOwnLiveProcess
 * reads the process's /proc status file for its state and its real uid.
 */
#include "TaskManager/taskserver/TaskNumberText.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

namespace qm_taskserver {

std::uint64_t StoullText(const std::string& text)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    // errno is cleared so that an ERANGE can only come from this strtoull call, and it is restored
    // afterwards so the caller sees no change.
    const int saved = errno;
    errno = 0;
    const unsigned long long value = std::strtoull(begin, &end, 10);
    const int err = errno;
    errno = saved;
    // No digit was consumed, for example with "" or "abc".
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
    // An int has at most 10 digits. The leading-zero test also turns away "0" itself.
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
    // For example, "2147483648" has 10 digits but exceeds INT_MAX, so it gives nothing.
    if (value > INT_MAX) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

bool IsOwnLiveProcess(int pid)
{
    // Pid 1 is init, and zero or negative values name no single process.
    if (pid <= 1) {
        return false;
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    bool live = false;
    bool own = false;
    // If the file cannot be opened, getline fails at once and the result is false.
    while (std::getline(status, line)) {
        if (line.rfind("State:", 0) == 0) {
            const auto at = line.find_first_not_of(" \t", 6);
            // The state letter follows "State:". Z (zombie) and X (dead) count as not live.
            live = at != std::string::npos && line[at] != 'Z' && line[at] != 'X';
        } else if (line.rfind("Uid:", 0) == 0) {
            // Real, effective, saved and file-system uid: the real one is the user's.
            std::istringstream fields(line.substr(4));
            long long uid = -1;
            own = static_cast<bool>(fields >> uid) && uid == static_cast<long long>(::getuid());
        }
    }
    // Both lines must be found; a missing Uid line leaves own false.
    return live && own;
}

}  // namespace qm_taskserver
