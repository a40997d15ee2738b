#pragma once
// A hostile local peer of an "ipc://" endpoint: it passes the ZMTP 3.0 NULL
// handshake as a socket of the given type, then announces one frame far
// larger than anything the endpoint carries and sends the first bytes of it.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

namespace qmtest {

class ZmtpPeer {
public:
    // Connects to the socket file of endpoint ("ipc://" + path).
    explicit ZmtpPeer(const std::string& endpoint)
    {
        const std::string path = endpoint.substr(std::strlen("ipc://"));
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (fd_ < 0 || path.size() >= sizeof(addr.sun_path)) return;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~ZmtpPeer()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    ZmtpPeer(const ZmtpPeer&) = delete;
    ZmtpPeer& operator=(const ZmtpPeer&) = delete;

    bool connected() const { return fd_ >= 0; }

    // Greeting and READY as a socket of type ("REQ", "SUB", "PULL", …), then
    // a frame header announcing `announced` bytes and `sent` bytes of it.
    bool AnnounceFrame(const std::string& type, std::uint64_t announced, std::size_t sent)
    {
        std::string out;
        out += std::string("\xff\0\0\0\0\0\0\0\x01\x7f", 10);
        out += std::string("\x03\x00", 2);
        out += std::string("NULL") + std::string(16, '\0');
        out += '\0';
        out += std::string(31, '\0');
        std::string ready = std::string("\x05READY") + '\x0b' + "Socket-Type";
        const auto n = static_cast<std::uint32_t>(type.size());
        ready += static_cast<char>(n >> 24);
        ready += static_cast<char>(n >> 16);
        ready += static_cast<char>(n >> 8);
        ready += static_cast<char>(n);
        ready += type;
        out += '\x04';
        out += static_cast<char>(ready.size());
        out += ready;
        out += '\x02';  // a long data frame, the last one of its message
        for (int shift = 56; shift >= 0; shift -= 8)
            out += static_cast<char>((announced >> shift) & 0xff);
        if (!Send(out)) return false;
        // The endpoint may drop the connection on the header alone, before
        // the frame's first bytes are all written: that is what is expected.
        const int sent_all = Send(std::string(sent, 'x')) ? 0 : errno;
        return sent_all == 0 || sent_all == EPIPE || sent_all == ECONNRESET;
    }

    // True when the other end closed the connection within timeout_ms
    // (whatever it sent before is read and dropped).
    bool ClosedByPeer(int timeout_ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        char buf[4096];
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            const ssize_t r = ::recv(fd_, buf, sizeof(buf), 0);
            if (r <= 0) return true;
        }
    }

private:
    bool Send(const std::string& data)
    {
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t w = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (w <= 0) {
                if (w == 0) errno = EPIPE;
                return false;
            }
            done += static_cast<std::size_t>(w);
        }
        return true;
    }

    int fd_ = -1;
};

}  // namespace qmtest
