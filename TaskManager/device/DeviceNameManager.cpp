/*
 * Keeps the table that maps a device's model and id to its name, and stores it as INI sections
 * named "device" plus a number, each with name, model and id keys. The constructor loads the file
 * (moving an unreadable one aside), saves the table back, then starts a thread that watches the
 * folder and logs changes to the file. Reads take lock_ shared, and changes take it exclusively
 * and release it before Save. Save takes save_mutex_ and then lock_, and writes the file
 * atomically. Automatic names "dev" plus a number, and new section numbers, come from counters
 * kept above every number found in the file.
 */
#include "TaskManager/device/DeviceNameManager.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <future>
#include <sstream>
#include <stdexcept>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <fmt/format.h>

#include "common/endpoints.h"
#include "common/log.h"
#include "platform/atomic_file.h"
#include "platform/folder_watcher.h"

namespace pt = boost::property_tree;

namespace {

constexpr const char* kSectionPrefix = "device";
constexpr const char* kNamePrefix = "dev";

// For example, 7 gives "device0007" and 12345 gives "device12345".
std::string SectionName(uint64_t number)
{
    return fmt::format("device{:04}", number);
}

// Model and id come from devices; they must survive the INI file unchanged.
bool IsStorableField(const std::string& text)
{
    // A field with a leading or trailing space, or any control character, is refused; for example,
    // " X" or "A\tB".
    if (text.empty() || text.front() == ' ' || text.back() == ' ') return false;
    return std::none_of(text.begin(), text.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

}  // namespace

// path_ is a plain concatenation, so folder must end with a path separator.
DeviceNameManager::DeviceNameManager(std::string folder, std::string file_name)
    : folder_(std::move(folder)), file_name_(std::move(file_name)), path_(folder_ + file_name_)
{
    // The first save writes the loaded table back, so sections that were skipped disappear and
    // automatic names replace invalid ones in the file.
    if (!Load()) KeepUnreadableFile();
    Save();
    // Changes made right after construction must not be missed: wait until the watch is in place.
    std::promise<void> watching;
    auto ready = watching.get_future();
    // The promise lives on this stack until ready.wait returns; MonitorConfigFile sets it before
    // its first possible return.
    watcher_ = std::jthread([this, &watching](std::stop_token stop) { MonitorConfigFile(stop, watching); });
    ready.wait();
}

DeviceNameManager::~DeviceNameManager()
{
    // The watcher is stopped and joined before the last save.
    watcher_.request_stop();
    if (watcher_.joinable()) watcher_.join();
    Save();
}

// A file that could not be loaded would be replaced by the next save: move it
// aside first so that the user's entries are not lost.
void DeviceNameManager::KeepUnreadableFile()
{
    std::error_code ec;
    // A missing file needs no keeping.
    if (!std::filesystem::exists(path_, ec)) return;
    const std::string kept = path_ + ".bad";
    if (std::rename(path_.c_str(), kept.c_str()) == 0) {
        LogError(fmt::format("\"{}\" could not be loaded, kept as \"{}\"", path_, kept));
        return;
    }
    LogError(
        fmt::format("\"{}\" could not be loaded nor kept aside, errno = \"{}\", the table is not saved", path_, errno));
    // Saving stays off for this object's life, so the file that could not be loaded is never
    // overwritten.
    std::lock_guard save_lock(save_mutex_);
    save_allowed_ = false;
}

bool DeviceNameManager::Load()
{
    // An error here (other than absence) goes to the caller.
    if (!std::filesystem::exists(path_)) Save();

    try {
        pt::ptree tree;
        pt::read_ini(path_, tree);

        std::vector<Entry> entries;
        // The counters start from their current values, so a reload never lowers them.
        uint64_t next_section;
        uint64_t next_dev;
        {
            std::shared_lock lock(lock_);
            next_section = next_section_;
            next_dev = next_dev_;
        }

        // Every name in the file, so that an automatic name given to an
        // invalid one does not collide with a name further down.
        std::vector<std::string> file_names;
        for (const auto& [section, keys] : tree)
            file_names.push_back(keys.get("name", ""));

        std::vector<size_t> replaced;  // entries whose invalid name gets an automatic one
        for (const auto& [section, keys] : tree) {
            for (const auto& e : entries) {
                if (e.section == section)
                    throw std::runtime_error(fmt::format("duplicate section name : \"{}\"", section));
            }
            // Sections without a number after the prefix are ignored; for example, "settings" is
            // skipped and "device12" raises next_section to at least 13.
            uint64_t number = ParseNumberAfterPrefix(section, kSectionPrefix);
            if (number == kNoNumber) continue;
            next_section = std::max(next_section, number + 1);

            Entry entry{section, keys.get("name", ""), keys.get("model", ""), keys.get("id", "")};
            // An incomplete section is skipped and is not saved back.
            if (entry.name.empty() || entry.model.empty() || entry.id.empty()) {
                LogError(fmt::format("\"{}\", missing info in section : \"{}\"", path_, section));
                continue;
            }
            // A duplicate model and id pair, or a duplicate name, fails the whole load; the table
            // in memory stays as it was.
            for (const auto& e : entries) {
                if (e.model == entry.model && e.id == entry.id)
                    throw std::runtime_error(
                        fmt::format("\"{}\", duplicate device_model_id in section : \"{}\"", path_, section));
            }
            for (const auto& e : entries) {
                if (e.name == entry.name)
                    throw std::runtime_error(
                        fmt::format("\"{}\", duplicate device_name in section : \"{}\"", path_, section));
            }
            std::string reason;
            if (IsValidDeviceName(entry.name, reason)) {
                // For example, "dev7" raises next_dev to at least 8, and "devx" has no number and
                // changes nothing.
                if (entry.name.size() >= 3 && entry.name.starts_with(kNamePrefix)) {
                    uint64_t n = ParseNumberAfterPrefix(entry.name, kNamePrefix);
                    if (n != kNoNumber) next_dev = std::max(next_dev, n + 1);
                }
            } else {
                // The automatic name avoids both names already accepted and names anywhere in the
                // file.
                std::string automatic = NextAutomaticName(next_dev, entries, file_names);
                // Told once here; the file keeps the automatic name from now on.
                LogError(
                    fmt::format("\"{}\", the name \"{}\" in section \"{}\" cannot name a device ({}), it is named "
                                "\"{}\"",
                                path_, entry.name, section, reason, automatic));
                entry.name = std::move(automatic);
            }
            entries.push_back(std::move(entry));
        }

        // The new table replaces the old one only after the whole file has been read.
        std::unique_lock lock(lock_);
        entries_ = std::move(entries);
        next_section_ = next_section;
        next_dev_ = next_dev;
        return true;
    } catch (const pt::ini_parser_error& e) {
        LogError(fmt::format(
            "parsing ini file failed, boost::property_tree::ini_parser_error, file = \"{}\", error = \"{}\"",
            e.filename(), e.message()));
    } catch (const std::exception& e) {
        LogError(
            fmt::format("parsing ini file failed, std::exception, file = \"{}\", error = \"{}\"", path_, e.what()));
    } catch (...) {
        LogError("parsing ini file failed, unknown error");
    }
    return false;
}

void DeviceNameManager::Save()
{
    // The snapshot is taken inside the save lock, so the last save to finish
    // always writes the latest table.
    std::lock_guard save_lock(save_mutex_);
    if (!save_allowed_) return;
    // GetEntries takes lock_ inside save_mutex_; callers must release lock_ before calling Save.
    std::vector<Entry> entries = GetEntries();
    try {
        pt::ptree tree;
        for (const auto& e : entries) {
            pt::ptree keys;
            // push_back, not put: a section name may hold a "." (a path separator for put)
            keys.push_back({"name", pt::ptree(e.name)});
            keys.push_back({"model", pt::ptree(e.model)});
            keys.push_back({"id", pt::ptree(e.id)});
            tree.push_back({e.section, std::move(keys)});
        }
        std::ostringstream text;
        pt::write_ini(text, tree);
        platform::WriteFileAtomically(path_, text.str());
    } catch (const pt::ini_parser_error& e) {
        LogError(
            fmt::format("write ini file failed, boost::property_tree::ini_parse_error, file = \"{}\", error = \"{}\"",
                        path_, e.message()));
    } catch (const std::exception& e) {
        LogError(fmt::format("write ini file failed, std::exception, error = \"{}\"", e.what()));
    } catch (...) {
        LogError("write ini file failed, unknown exception");
    }
}

// Advances next_dev past each name in use. For example, with next_dev 3 and "dev3" taken, the
// result is "dev4" and next_dev becomes 5.
std::string DeviceNameManager::NextAutomaticName(uint64_t& next_dev, const std::vector<Entry>& entries,
                                                 const std::vector<std::string>& taken)
{
    for (;;) {
        std::string name = fmt::format("dev{}", next_dev++);
        bool in_use = std::any_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.name == name; }) ||
                      std::find(taken.begin(), taken.end(), name) != taken.end();
        if (!in_use) return name;
    }
}

void DeviceNameManager::RegisterDevice(const std::string& model, const std::string& id)
{
    if (!IsStorableField(model) || !IsStorableField(id)) {
        LogError(fmt::format("register device failed, invalid model or id, model = \"{}\", id = \"{}\"", model, id));
        return;
    }
    {
        std::unique_lock lock(lock_);
        for (const auto& e : entries_) {
            // A device already known keeps its name, and nothing is saved.
            if (e.model == model && e.id == id) return;
        }
        std::string section = SectionName(next_section_++);
        // Only names in the table are avoided here.
        std::string name = NextAutomaticName(next_dev_, entries_, {});
        entries_.push_back({std::move(section), std::move(name), model, id});
    }
    Save();
}

bool DeviceNameManager::GetDeviceName(const std::string& model, const std::string& id, std::string& name) const
{
    std::shared_lock lock(lock_);
    for (const auto& e : entries_) {
        if (e.model == model && e.id == id) {
            name = e.name;
            return true;
        }
    }
    return false;
}

bool DeviceNameManager::GetDeviceModelAndId(const std::string& name, std::string& model, std::string& id) const
{
    std::shared_lock lock(lock_);
    for (const auto& e : entries_) {
        if (e.name == name) {
            model = e.model;
            id = e.id;
            return true;
        }
    }
    return false;
}

// With force, an entry that already has new_name is erased, so its model and id lose their name.
// For example, renaming "dev1" to "dev2" removes the old "dev2" entry.
bool DeviceNameManager::RenameDevice(const std::string& old_name, const std::string& new_name, bool force,
                                     std::string& reason)
{
    {
        std::unique_lock lock(lock_);
        if (!IsValidDeviceName(new_name, reason)) return false;
        auto old_it =
            std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.name == old_name; });
        if (old_it == entries_.end()) {
            reason = fmt::format("the device '{}' does not exist.", old_name);
            return false;
        }
        auto new_it =
            std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.name == new_name; });
        if (new_it != entries_.end() && !force) {
            reason = fmt::format("the device '{}' already exists.", new_name);
            return false;
        }
        old_it->name = new_name;
        // Renaming an entry to its own name removes nothing.
        if (new_it != entries_.end() && new_it != old_it) entries_.erase(new_it);
    }
    Save();
    return true;
}

// Examples: "a.b" passes, while "a..b", "a b" and "a,b" are refused.
bool DeviceNameManager::IsValidDeviceName(const std::string& name, std::string& reason)
{
    if (name.empty()) {
        reason = "Device name cannot be empty.";
        return false;
    }
    // Names become parts of endpoint paths and of comma-joined lists, and are
    // written as INI lines: "," "{" "}" ".." and control characters are refused
    // as well as the characters a file name cannot hold.
    static constexpr std::string_view kInvalid = "<>:\"/\\|?*,{}";
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        auto u = static_cast<unsigned char>(c);
        if (c == ' ') {
            reason = "Device name cannot contain spaces.";
            return false;
        }
        if (kInvalid.find(c) != std::string_view::npos || u < 0x20 || u == 0x7f ||
            (c == '.' && i > 0 && name[i - 1] == '.')) {
            reason = fmt::format("Device name cannot contain invalid character - '{}'", c);
            return false;
        }
    }
    // The device's endpoints, and the task data endpoints beside them, must
    // fit a socket path.
    const std::size_t limit = MaxDeviceNameLength();
    if (name.size() > limit) {
        reason = fmt::format(
            "Device name cannot be longer than {} characters (bytes in UTF-8): it is part of the daemon's socket "
            "paths.",
            limit);
        return false;
    }
    return true;
}

// Gives kNoNumber when text lacks the prefix or has no digits after it. Characters after the
// digits are ignored. Examples: "device0012" gives 12, "device12abc" gives 12, "device" gives
// kNoNumber.
uint64_t DeviceNameManager::ParseNumberAfterPrefix(const std::string& text, const std::string& prefix)
{
    if (!text.starts_with(prefix)) return kNoNumber;
    // strtoul with a 32-bit unsigned long: white space, a sign, then digits;
    // a minus sign negates modulo 2^32.
    constexpr uint64_t kMax = 0xFFFFFFFFull;
    size_t i = prefix.size();
    auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (i < text.size() && is_space(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    uint64_t value = 0;
    size_t digits = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        if (!overflow) {
            value = value * 10 + static_cast<uint64_t>(text[i] - '0');
            // A value above 2^32-1, such as "device4294967296", gives kNoNumber.
            if (value > kMax) overflow = true;
        }
    }
    if (digits == 0 || overflow) return kNoNumber;
    // For example, "-1" gives 4294967295 and "-0" gives 0.
    if (negative) value = (kMax + 1 - value) & kMax;
    return value;
}

std::vector<DeviceNameManager::Entry> DeviceNameManager::GetEntries() const
{
    std::shared_lock lock(lock_);
    // Returns a copy, so callers use it without holding the lock.
    return entries_;
}

void DeviceNameManager::MonitorConfigFile(std::stop_token stop, std::promise<void>& watching)
{
    platform::FolderWatcher watcher;
    auto open_err = watcher.Open(folder_);
    // Set before the open error is checked, so the constructor never waits forever.
    watching.set_value();
    if (open_err) {
        LogError(fmt::format("while monitor config file, {} failed, errno = \"{}\"", open_err.call, open_err.code));
        return;
    }
    // Wakes a waiting Wait on a stop request, so the thread ends without waiting out the 1000 ms.
    std::stop_callback wake(stop, [&watcher] { watcher.Wake(); });

    std::vector<platform::FolderEvent> events;
    while (!stop.stop_requested()) {
        events.clear();
        if (auto err = watcher.Wait(1000, events)) {
            LogError(fmt::format("while monitor config file, {} failed, errno = \"{}\"", err.call, err.code));
            watcher.Pause(1000);  // a stop request cuts it short
            continue;
        }
        for (const auto& ev : events) {
            // Only events for the table's file are logged; the table is not reloaded here.
            if (ev.name != file_name_) continue;
            switch (ev.action) {
            case platform::FolderChange::Added:
                LogInfo(fmt::format("\"{}\" added", ev.name));
                break;
            case platform::FolderChange::Removed:
                LogInfo(fmt::format("\"{}\" removed", ev.name));
                break;
            case platform::FolderChange::Modified:
                LogInfo(fmt::format("\"{}\" modified", ev.name));
                break;
            case platform::FolderChange::RenamedFrom:
                LogInfo(fmt::format("\"{}\" renamed to other name", ev.name));
                break;
            case platform::FolderChange::RenamedTo:
                LogInfo(fmt::format("\"{}\" other renamed to this name", ev.name));
                break;
            }
        }
    }
}
