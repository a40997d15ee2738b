// The persistent table of device names, "device_name.ini" in the data folder.
#pragma once

#include <cstdint>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

class DeviceNameManager {
public:
    struct Entry {
        std::string section;
        std::string name;
        std::string model;
        std::string id;
        bool operator==(const Entry&) const = default;
    };

    // "no number" for ParseNumberAfterPrefix
    static constexpr uint64_t kNoNumber = UINT64_MAX;

    // A table kept in folder + file_name (folder is "" or ends with "/"):
    // loads the file, saves it back and starts the file watcher. Throws when
    // it cannot find out whether the file exists.
    DeviceNameManager(std::string folder, std::string file_name);
    // Stops the watcher and saves once more.
    ~DeviceNameManager();

    DeviceNameManager(const DeviceNameManager&) = delete;
    DeviceNameManager& operator=(const DeviceNameManager&) = delete;

    // Adds an entry with automatic names for a new (model, id), then saves.
    void RegisterDevice(const std::string& model, const std::string& id);
    bool GetDeviceName(const std::string& model, const std::string& id, std::string& name) const;
    bool GetDeviceModelAndId(const std::string& name, std::string& model, std::string& id) const;
    // force: take over the new name from another entry, which is removed.
    bool RenameDevice(const std::string& old_name, const std::string& new_name, bool force, std::string& reason);
    static bool IsValidDeviceName(const std::string& name, std::string& reason);

    // Reads the file into the table; false (table unchanged) when it cannot.
    bool Load();
    void Save();

    // The unsigned 32-bit number after prefix, read like strtoul; kNoNumber
    // when text does not begin with prefix, has no digits or is out of range.
    static uint64_t ParseNumberAfterPrefix(const std::string& text, const std::string& prefix);

    // A copy of the entries, taken under the shared lock.
    std::vector<Entry> GetEntries() const;

private:
    void MonitorConfigFile(std::stop_token stop, std::promise<void>& watching);
    // "dev{n}" with the lowest n >= next_dev not named in entries or taken;
    // next_dev moves past it.
    static std::string NextAutomaticName(uint64_t& next_dev, const std::vector<Entry>& entries,
                                         const std::vector<std::string>& taken);
    void KeepUnreadableFile();

    const std::string folder_;
    const std::string file_name_;
    const std::string path_;

    mutable std::shared_mutex lock_;
    std::vector<Entry> entries_;
    uint64_t next_section_ = 1;
    uint64_t next_dev_ = 1;

    std::mutex save_mutex_;  // one save at a time, each writing the latest table
    bool save_allowed_ = true;

    std::jthread watcher_;
};
