// A wake-up for a thread that waits in poll: an eventfd that stands in the
// thread's poll set next to its sockets. notify() from any thread makes the
// next (or the current) poll return; clear() takes the signal back.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

class WakeSignal {
public:
    // Throws std::system_error when no eventfd can be made.
    WakeSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        if (fd_ < 0) {
            throw std::system_error(errno, std::generic_category(), "eventfd");
        }
    }
    ~WakeSignal() { ::close(fd_); }
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    int fd() const { return fd_; }
    void notify() noexcept { Notify(fd_); }
    // The same for a descriptor held elsewhere.
    static void Notify(int fd) noexcept
    {
        const std::uint64_t one = 1;
        // EAGAIN only when the counter is full: it is signalled then anyway.
        while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    void clear() noexcept
    {
        std::uint64_t value = 0;
        while (::read(fd_, &value, sizeof value) < 0 && errno == EINTR) {
        }
    }

private:
    int fd_;
};
