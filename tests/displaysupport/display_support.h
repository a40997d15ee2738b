// Helpers shared by the display tests: programs run beside the window
// layer's loop, and waiting on the loop.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/window.h"

namespace display_test {

// A program run beside the test's loop; the loop keeps going meanwhile.
// Quiet: its standard output and error are thrown away. It gets
// `stop_signal` if it still runs when the object goes.
class Child {
public:
    explicit Child(std::vector<std::string> argv, bool quiet = false, int stop_signal = SIGKILL)
        : stop_signal_(stop_signal)
    {
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        int flags = G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD;
        if (quiet) flags |= G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL;
        GError* err = nullptr;
        if (!g_spawn_async(nullptr, args.data(), nullptr, static_cast<GSpawnFlags>(flags), nullptr, nullptr, &pid_,
                           &err)) {
            ADD_FAILURE() << "cannot start " << argv[0] << ": " << (err ? err->message : "?");
            if (err) g_error_free(err);
            pid_ = 0;
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child()
    {
        if (pid_ && !done_) {
            kill(pid_, stop_signal_);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool Done()
    {
        if (!pid_) return true;
        if (!done_ && waitpid(pid_, &status_, WNOHANG) == pid_) done_ = true;
        return done_;
    }
    int ExitCode() const { return done_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

private:
    GPid pid_ = 0;
    int stop_signal_;
    bool done_ = false;
    int status_ = 0;
};

// Pumps the loop until `done` holds, looking at it at least every 20 ms.
inline bool WaitFor(const std::function<bool()>& done, uint64_t ms)
{
    const uint64_t end = win::GetTickCount64() + ms;
    while (!done()) {
        if (win::GetTickCount64() >= end) return false;
        win::PumpUntil(done, 20);
    }
    return true;
}

}  // namespace display_test
