/*
 * Builds and parses comma-joined device keys of four fields (model, machine id, kind, address) and
 * checks the text forms they are made from. USB keys come from a scan entry's description and URI,
 * and network keys from an mDNS instance name or a GETID answer. SplitDeviceKey and
 * DeviceUriFromKey take keys apart again. Each regex is built on the first call and then shared by
 * every caller.
 */
#include "scanner/device_key.h"

#include <algorithm>
#include <regex>

// Every comma starts a new field and empty fields are kept: "" gives one empty field, "a,,b" gives
// three, and a trailing comma gives a trailing empty field.
std::vector<std::string> SplitDeviceKey(const std::string& key)
{
    std::vector<std::string> fields;
    std::string::size_type start = 0;
    for (;;) {
        const auto comma = key.find(',', start);
        fields.push_back(key.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) return fields;
        start = comma + 1;
    }
}

std::string DeviceUriFromKey(const std::string& key)
{
    const auto fields = SplitDeviceKey(key);
    // Example: "m,i,usb,1.2.3" gives "usb:1.2.3". A USB URI with more than one colon has each
    // colon turned into a comma, so its key has more than four fields and yields "".
    if (fields.size() != 4) return {};
    return fields[2] + ":" + fields[3];
}

std::optional<std::string> UsbDeviceKey(const std::string& description, const std::string& uri)
{
    // Patterns are never destroyed: scanner threads may still match while statics go at exit.
    static const std::regex& pattern = *new std::regex(
        "([a-fA-F0-9]{4}:[a-fA-F0-9]{4}).*Model=([a-zA-Z0-9]+) MachineId=([a-fA-F0-9]+)", std::regex::ECMAScript);
    std::smatch m;
    if (!std::regex_search(description, m, pattern)) return std::nullopt;
    if (uri.size() < 4 || uri.compare(0, 4, "usb:") != 0) return std::nullopt;
    std::string changed = uri;
    for (auto& c : changed)
        if (c == ':') c = ',';
    return m.str(2) + "," + m.str(3) + "," + changed;
}

std::optional<std::string> IpDeviceKeyFromInstance(const std::string& instance, const std::string& address)
{
    static const std::regex& pattern = *new std::regex("(qm[0-9]+)-([0-9a-fA-F]{32})", std::regex::ECMAScript);
    std::smatch m;
    if (!std::regex_search(instance, m, pattern)) return std::nullopt;
    return m.str(1) + "," + m.str(2) + ",ip," + address;
}

std::optional<std::string> IpDeviceKeyFromGetId(std::string answer, const std::string& address)
{
    static const std::regex& pattern = *new std::regex("^(qm[0-9]+)-([0-9a-fA-F]{32})$", std::regex::ECMAScript);
    if (!answer.empty() && answer.back() == '\r') answer.pop_back();
    std::smatch m;
    if (!std::regex_match(answer, m, pattern)) return std::nullopt;
    return m.str(1) + "," + m.str(2) + ",ip," + address;
}

bool IsModelAndMachineId(std::string_view text)
{
    constexpr std::size_t kIdDigits = 32;
    // The text needs 36 characters at least: "qm", one digit, the dash and 32 hex digits. The dash
    // must sit exactly 33 characters from the end, so everything between "qm" and the dash must be
    // digits.
    if (text.size() < 3 + 1 + kIdDigits || text.compare(0, 2, "qm") != 0) return false;
    const std::size_t dash = text.size() - kIdDigits - 1;
    if (text[dash] != '-') return false;
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto is_hex = [&](char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    return std::all_of(text.begin() + 2, text.begin() + static_cast<std::ptrdiff_t>(dash), is_digit) &&
           std::all_of(text.begin() + static_cast<std::ptrdiff_t>(dash) + 1, text.end(), is_hex);
}

bool IsIpv4AddressText(const std::string& text)
{
    static const std::regex& pattern = *new std::regex(
        "^(?:[0-9]|[1-9][0-9]|1[0-9][0-9]|2[0-4][0-9]|25[0-5])"
        "(?:\\.(?:[0-9]|[1-9][0-9]|1[0-9][0-9]|2[0-4][0-9]|25[0-5])){3}$",
        std::regex::ECMAScript);
    // The length bound rejects long text before the regex runs. The alternatives allow 0 in a
    // field but not 00 or 01.
    return text.size() <= 15 && std::regex_match(text, pattern);
}
