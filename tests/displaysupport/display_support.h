// Helpers shared by the display tests: programs run beside the window
// layer's loop, waiting on the loop and on the X server, and closing the
// windows a test opens.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/window.h"

typedef struct _GtkWindow GtkWindow;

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

// A round trip to the X server, then the loop pumped: every event the server
// sent before it has been handled (a check that something did not happen).
void Settle();

// Moves the pointer onto the middle of the tray icon (hwnd, id) once a tray
// host shows it: the X server has the pointer over a window of this program
// and the icon where it was before the move (the host has laid it out).
// False when that did not hold within `limitMs`.
bool PointAtTrayIcon(win::HWND hwnd, win::UINT id, uint64_t limitMs, win::POINT* at);

// Whether a pop-up menu (of any program on the display) is on the screen,
// its pointer and keyboard grab already taken.
bool PopupMenuOnScreen();

// A shown (mapped) top level of this program titled `title`; with an empty
// title, a shown message box. Null when none.
GtkWindow* ShownWindow(const std::string& title);

// Closes the window `title` (a message box when empty) once it shows and
// has the keyboard: with a key typed by the X server, or as the title bar's
// close box does. It looks from a timer of the loop, so it also works in a
// modal loop; a window that does not end within `limitMs` is answered
// directly (and the test fails).
class Closer {
public:
    Closer(std::string title, std::string how, uint64_t limitMs = 15000);
    ~Closer();
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;
    bool Closed() const { return closed_; }
    // The key typed, if any, has been delivered (its program ended).
    bool KeyDone() { return !key_ || key_->Done(); }

private:
    static void Tick(win::HWND, win::UINT, win::UINT_PTR, win::DWORD);
    void Step();
    std::string title_, how_;
    uint64_t limitMs_;
    std::unique_ptr<Child> focus_, key_;
    bool closed_ = false;
    uint64_t seen_ = 0;  // when it was first seen
    win::UINT_PTR timer_ = 0;
};

}  // namespace display_test
