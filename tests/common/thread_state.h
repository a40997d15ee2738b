// What a thread of this process is doing, as the kernel tells it.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qmtest {

inline pid_t ThisThread()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// Whether the thread sleeps: it waits in the kernel (poll, a lock, a read).
inline bool Sleeping(pid_t tid)
{
    if (tid == 0) return false;
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
}

// The first thread of this process named `name`, or 0.
inline pid_t ThreadNamed(const std::string& name)
{
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string named;
        if (std::getline(comm, named) && named == name)
            return static_cast<pid_t>(std::stol(task.path().filename().string()));
    }
    return 0;
}

}  // namespace qmtest
