// Helpers of the scanner tests: private 127.x.y.z addresses, polling, the log.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "common/data_folder.h"
#include "tools/simdev/simdev.h"

namespace scanner_test {

using namespace std::chrono_literals;

inline std::string RandomLoopback()
{
    // One generator for the whole process, seeded once from random_device and shared by every
    // call, so successive calls give different addresses.
    static std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> a(1, 254);
    return "127." + std::to_string(a(rng)) + "." + std::to_string(a(rng)) + "." + std::to_string(a(rng));
}

// Starts dev on a fresh random 127.x.y.z address, port 30431; the address.
inline std::string StartOnGetIdPort(simdev::SimDevice& dev)
{
    // Up to 20 random addresses are tried; any Start result other than 30431 counts as a miss, and
    // after 20 misses the empty string is returned.
    for (int i = 0; i < 20; ++i) {
        const std::string address = RandomLoopback();
        if (dev.Start(address, 30431) == 30431) return address;
    }
    return {};
}

template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = 15s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // pred is checked before the deadline, so true comes back as soon as it holds; false only once
    // the deadline has passed with pred still false, with 10 ms between polls.
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

inline std::string DaemonLog()
{
    std::string all;
    // Every matching file in the data folder is appended whole, in directory iteration order, so
    // the result may mix several logs.
    for (const auto& e : std::filesystem::directory_iterator(GetDataFolder())) {
        const std::string n = e.path().filename().string();
        // rfind at position 0 is a starts-with test on the file name.
        if (n.rfind("QmDaqDaemon_", 0) == 0) {
            std::ifstream in(e.path(), std::ios::binary);
            std::ostringstream os;
            os << in.rdbuf();
            all += os.str();
        }
    }
    return all;
}

inline size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    // The search resumes one past each hit, so overlapping hits count: Count("aaa", "aa") is 2.
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

}  // namespace scanner_test
