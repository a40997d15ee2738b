#pragma once
// The udev rule that gives the desktop user access to QM_DAQ devices: one
// line per vendor and product id, tagged "uaccess". Only ids (four
// hexadecimal digits each) ever go into the file; no device text does.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace usblist {

inline constexpr char kUdevRulePath[] = "/etc/udev/rules.d/70-qmdaq.rules";

using IdPair = std::pair<uint16_t, uint16_t>;  // vendor, product

// SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", ATTR{idVendor}=="1a2b", ...
std::string UdevRuleLine(IdPair ids);
// The whole file for these pairs, in order.
std::string UdevRuleFile(const std::set<IdPair>& pairs);
// The pairs named by the rule lines of text; other lines are ignored.
std::set<IdPair> ParseUdevRulePairs(const std::string& text);

// The rule file at path: text is left empty when there is none. False with
// why when it cannot be read, is not a regular file (a folder, a link, a
// device) or is larger than 1 MiB.
bool ReadUdevRuleFile(const std::string& path, std::optional<std::string>& text, std::string& why);

// Adds pairs to the rule file at path (its earlier pairs are kept) and
// replaces it atomically: a temporary file in the same folder, flushed,
// mode 0644, renamed over path. False with why on failure (the old file is
// then unchanged and no temporary file is left).
bool MergeUdevRule(const std::string& path, const std::set<IdPair>& pairs, std::string& why);

}  // namespace usblist
