#include "client/last_result.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <regex>
#include <set>

#include "common/string_util.h"

invoke_result& ThreadLastResult()
{
    thread_local invoke_result last = make_invoke_result(ErrorCode::Success);
    return last;
}

int StoreLastResult(invoke_result result)
{
    ThreadLastResult() = std::move(result);
    return ThreadLastResult().code;
}

int StoreLastResult(ErrorCode code)
{
    return StoreLastResult(make_invoke_result(code));
}

int CopyResultMessage(std::string_view text, char* buffer, int size)
{
    // A text longer than an int can count cannot be handed out.
    if (text.size() >= static_cast<std::size_t>(INT32_MAX)) return StoreLastResult(ErrorCode::BufferTooSmall);
    const int needed = static_cast<int>(text.size()) + 1;
    if (buffer == nullptr || size <= 0) return StoreLastResult({needed, "success"});
    if (size < needed) return StoreLastResult(ErrorCode::BufferTooSmall);
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return StoreLastResult({needed, "success"});
}

std::string AsciiUpper(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool IsValidTaskName(std::string_view name)
{
    return !name.empty() && name.find_first_of(",\\/:*?\"<>|") == std::string_view::npos;
}

namespace {

std::optional<int> ParseInt32(const std::string& digits)
{
    int value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::vector<std::string>> ExpandChannelRange(const std::string& channel)
{
    static const std::regex range("^([a-zA-Z]+)([0-9]+):([0-9]+)$", std::regex::ECMAScript);
    std::smatch match;
    if (!std::regex_match(channel, match, range)) return std::vector<std::string>{channel};
    const std::string prefix = match[1].str();
    const auto a = ParseInt32(match[2].str());
    const auto b = ParseInt32(match[3].str());
    if (!a || !b) return std::nullopt;
    const long long step = *a <= *b ? 1 : -1;
    const long long members = (static_cast<long long>(*b) - *a) * step + 1;
    if (members > kMaxChannelRange) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(members));
    for (long long i = *a;; i += step) {
        out.push_back(prefix + std::to_string(i));
        if (i == *b) break;
    }
    return out;
}

std::optional<std::string> NormalizeChannelSpec(std::string_view text)
{
    std::string out;
    long long items = 0;
    for (const auto& item : Split(text, ",")) {
        const auto slash = item.find('/');
        if (slash == std::string::npos) {
            if (++items > kMaxChannelRange) return std::nullopt;
            out += item;
            out += ',';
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
    }
    if (!out.empty()) out.pop_back();
    return out;
}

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
        const bool output = channel.size() >= 4 && channel.compare(0, 4, "AOUT") == 0;
        if (output_seen && !output) return false;
        output_seen = output_seen || output;
    }
    return true;
}
