// Number parsing for the task server: the std::stoull reading of device
// attribute texts (with its own error texts) and the strict client pid form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qm_taskserver {

// Reads like std::stoull (base 10): leading white space and a sign allowed,
// a negative value wraps, text after the digits ignored. Throws
// std::invalid_argument("invalid stoull argument") when there is no number and
// std::out_of_range("stoull argument out of range") when it does not fit.
std::uint64_t StoullText(const std::string& text);

// A process id as a client sends it: a canonical decimal 1..INT_MAX (digits
// only, no sign, blanks or leading zeros). Anything else gives nothing.
std::optional<int> ParseClientPid(const std::string& text);

// True when pid is a live process (not a zombie) of this process's user, and
// not the init process, which never ends: only such a client's task is ever
// cleaned up when the client ends.
bool IsOwnLiveProcess(int pid);

}  // namespace qm_taskserver
