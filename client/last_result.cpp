/*
 * Keeps each thread's last call result and holds the argument helpers the exports share.
 * StoreLastResult overwrites the thread-local result and returns its code, so a caller can return
 * and record in one step. CopyResultMessage uses that code to report the byte count a message
 * needs. The channel helpers feed each other: NormalizeChannelSpec upper-cases each channel with
 * AsciiUpper, expands its range through ExpandChannelRange, and CheckTaskChannels then checks the
 * flattened list.
 */
#include "client/last_result.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <set>

#include "common/channel_kind.h"
#include "common/string_util.h"

invoke_result& ThreadLastResult()
{
    // Each thread gets its own copy, built on that thread's first call, so one thread's results
    // never overwrite another's.
    thread_local invoke_result last = make_invoke_result(ErrorCode::Success);
    return last;
}

int StoreLastResult(invoke_result result)
{
    ThreadLastResult() = std::move(result);
    // The stored code is read back after the move, because the moved-from argument no longer holds
    // it.
    return ThreadLastResult().code;
}

int StoreLastResult(ErrorCode code)
{
    return StoreLastResult(make_invoke_result(code));
}

// The returned code is the needed size (text length plus the NUL) on success. For "abc" it is 4:
// size 3 gets BufferTooSmall with nothing written, size 4 receives "abc\0", and a null buffer just
// learns 4.
int CopyResultMessage(std::string_view text, char* buffer, int size)
{
    // A text longer than an int can count cannot be handed out.
    if (text.size() >= static_cast<std::size_t>(INT32_MAX)) return StoreLastResult(ErrorCode::BufferTooSmall);
    // The INT32_MAX check above keeps this + 1 from overflowing int.
    const int needed = static_cast<int>(text.size()) + 1;
    if (buffer == nullptr || size <= 0) return StoreLastResult({needed, "success"});
    if (size < needed) return StoreLastResult(ErrorCode::BufferTooSmall);
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return StoreLastResult({needed, "success"});
}

std::string AsciiUpper(std::string_view text)
{
    // Only bytes 'a' to 'z' change, so multibyte UTF-8 sequences pass through untouched.
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

namespace {

std::optional<int> ParseInt32(const std::string& digits)
{
    int value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole string must parse. Digits that overflow int give an error code here and so
    // nullopt.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace

// "AI0:2" gives prefix "AI", bounds 0 and 2, step 1 and three members AI0, AI1, AI2. "AI5:3"
// counts down to AI5, AI4, AI3. Any other shape is returned unchanged as a single name.
std::optional<std::vector<std::string>> ExpandChannelRange(const std::string& channel)
{
    // letters, digits, ":", digits: read in one pass, whatever the length.
    const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0;
    while (i < channel.size() && is_letter(channel[i]))
        ++i;
    const std::size_t prefix_end = i;
    while (i < channel.size() && is_digit(channel[i]))
        ++i;
    const std::size_t first_end = i;
    const bool colon = i < channel.size() && channel[i] == ':';
    if (colon) ++i;
    const std::size_t second_begin = i;
    while (i < channel.size() && is_digit(channel[i]))
        ++i;
    // Each part is required: a letter prefix, a first number, the colon, a second number, and
    // nothing after it.
    if (prefix_end == 0 || first_end == prefix_end || !colon || i == second_begin || i != channel.size())
        return std::vector<std::string>{channel};
    const std::string prefix = channel.substr(0, prefix_end);
    const auto a = ParseInt32(channel.substr(prefix_end, first_end - prefix_end));
    const auto b = ParseInt32(channel.substr(second_begin));
    if (!a || !b) return std::nullopt;
    const long long step = *a <= *b ? 1 : -1;
    // This is computed in long long, so the widest int range (INT_MIN to INT_MAX) cannot overflow.
    // For bounds 5 and 3 with step -1: (3-5)*-1+1 = 3.
    const long long members = (static_cast<long long>(*b) - *a) * step + 1;
    if (members > kMaxChannelRange) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(members));
    // The loop runs until k equals the end bound, so an ascending or a descending range ends
    // exactly on b.
    for (long long k = *a;; k += step) {
        out.push_back(prefix + std::to_string(k));
        if (k == *b) break;
    }
    return out;
}

// "dev0/ai0:1,x" becomes "dev0/AI0,dev0/AI1,x". Only the part after the first '/' is upper-cased
// and expanded, and the device part is copied as written.
std::optional<std::string> NormalizeChannelSpec(std::string_view text)
{
    std::string out;
    long long items = 0;
    for (const auto& item : Split(text, ",")) {
        const auto slash = item.find('/');
        if (slash == std::string::npos) {
            // Items without a slash also count toward the kMaxChannelRange total.
            if (++items > kMaxChannelRange) return std::nullopt;
            out += item;
            out += ',';
            if (out.size() > kMaxTextArgumentBytes) return std::nullopt;
            continue;
        }
        const std::string device = item.substr(0, slash);
        const auto names = ExpandChannelRange(AsciiUpper(std::string_view(item).substr(slash + 1)));
        if (!names) return std::nullopt;
        items += static_cast<long long>(names->size());
        if (items > kMaxChannelRange) return std::nullopt;
        for (const auto& name : *names) {
            out += device;
            out += '/';
            out += name;
            out += ',';
        }
        // The size is checked after the whole expanded item, so out may pass the limit by one
        // item's names before this returns nullopt.
        if (out.size() > kMaxTextArgumentBytes) return std::nullopt;
    }
    // This drops the comma appended after the last item.
    if (!out.empty()) out.pop_back();
    return out;
}

// The first item fixes the device. Channels must be unique as exact strings. Once a channel that
// IsOutputChannel accepts appears, every later one must be an output too.
bool CheckTaskChannels(std::string_view text)
{
    std::string device;
    std::set<std::string> seen;
    bool output_seen = false;
    bool first = true;
    for (const auto& item : Split(text, ",")) {
        const auto fields = Split(item, "/");
        if (fields.size() != 2) return false;
        if (first)
            device = fields[0];
        else if (fields[0] != device)
            return false;
        first = false;
        const std::string& channel = fields[1];
        if (!seen.insert(channel).second) return false;
        const bool output = IsOutputChannel(channel);
        if (output_seen && !output) return false;
        output_seen = output_seen || output;
    }
    return true;
}
