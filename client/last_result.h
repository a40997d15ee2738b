#pragma once
// The calling thread's last result, and the argument checks every export shares.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/invoke_result.h"

// The longest text argument an export takes: the arguments of one request
// stay well within what the daemon reads (kMaxRequestBytes).
inline constexpr std::size_t kMaxTextArgumentBytes = std::size_t{64} << 10;

// The thread's last result; a thread's first use finds {0, "success."}.
invoke_result& ThreadLastResult();

// Stores result as the thread's last result and returns its code.
int StoreLastResult(invoke_result result);
int StoreLastResult(ErrorCode code);

// Copies text and its NUL into buffer (size bytes). A null buffer or size <= 0
// asks for the needed size (length + 1); a buffer too small gets BufferTooSmall and
// nothing is written.
int CopyResultMessage(std::string_view text, char* buffer, int size);

// ASCII letters upper-cased; other bytes (UTF-8 included) unchanged, whatever
// the host's locale.
std::string AsciiUpper(std::string_view text);

// "dev0/ai0:2" -> {"AI0","AI1","AI2"} (upper-cased first; descending ranges
// allowed); a name that is not a range stays one name. nullopt when a bound
// does not fit a 32-bit integer or the range has more than kMaxChannelRange
// members.
inline constexpr long long kMaxChannelRange = 4096;
std::optional<std::vector<std::string>> ExpandChannelRange(const std::string& channel);

// Each "device/channel" item with its channel upper-cased and ranges expanded;
// items without "/" (and empty ones) kept as written. nullopt as for
// ExpandChannelRange, for a list of more than kMaxChannelRange items, and for
// a result longer than kMaxTextArgumentBytes.
std::optional<std::string> NormalizeChannelSpec(std::string_view text);

// Every item "device/channel", one device, no channel twice, outputs ("AOUT…")
// only after inputs. "" passes.
bool CheckTaskChannels(std::string_view text);
