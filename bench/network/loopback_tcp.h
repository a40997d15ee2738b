// Raw loopback TCP pieces of the refill benchmark: connecting and listening,
// whole sends, a buffered line and byte reader, the raw lock-step refill
// client and a replay server that answers every READBUF2 with a ready chunk.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace loopback {

inline void NoDelay(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A connected socket to 127.0.0.1:port, or -1.
inline int Connect(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    NoDelay(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A listening socket on 127.0.0.1 with an ephemeral port, or -1.
inline int Listen(uint16_t* port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || listen(fd, 8) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) < 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

inline bool SendAll(int fd, const void* data, size_t n)
{
    const char* p = static_cast<const char*>(data);
    while (n) {
        ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}
inline bool SendAll(int fd, const std::string& s)
{
    return SendAll(fd, s.data(), s.size());
}

// Lines and exact byte counts from a socket, read ahead in one buffer; the
// bytes of an exact read beyond what is buffered go straight to their place.
class Reader {
public:
    explicit Reader(int fd) : fd_(fd), buf_(1 << 16) {}
    // A line without "\n" and a trailing "\r"; false on EOF or error.
    bool Line(std::string& out)
    {
        out.clear();
        for (;;) {
            if (pos_ == end_ && !Fill()) return false;
            const char* from = buf_.data() + pos_;
            const char* nl = static_cast<const char*>(std::memchr(from, '\n', end_ - pos_));
            const size_t take = nl ? static_cast<size_t>(nl - from) : end_ - pos_;
            out.append(from, take);
            pos_ += take;
            if (nl) {
                ++pos_;
                if (!out.empty() && out.back() == '\r') out.pop_back();
                return true;
            }
        }
    }
    bool Exact(char* dst, size_t n)
    {
        const size_t have = std::min(n, end_ - pos_);
        std::memcpy(dst, buf_.data() + pos_, have);
        pos_ += have;
        dst += have;
        n -= have;
        while (n) {
            ssize_t r = recv(fd_, dst, n, MSG_WAITALL);
            if (r <= 0) return false;
            dst += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }

private:
    bool Fill()
    {
        ssize_t r = recv(fd_, buf_.data(), buf_.size(), 0);
        if (r <= 0) return false;
        pos_ = 0;
        end_ = static_cast<size_t>(r);
        return true;
    }
    int fd_;
    std::vector<char> buf_;
    size_t pos_ = 0, end_ = 0;
};

// The raw reference: OPEN2 of the given mask, then per chunk the request
// line, the length line, the mask line and the payload, read with plain
// blocking receives.
class RawRefill {
public:
    RawRefill(uint16_t port, const std::string& device, size_t samples, size_t chunk, const std::string& mask)
        : fd_(Connect(port)),
          in_(fd_),
          request_("READBUF2 " + device + " " + std::to_string(chunk) + "\r\n"),
          area_(chunk)
    {
        std::string line;
        ok_ = fd_ >= 0 && SendAll(fd_, "OPEN2 " + device + " " + std::to_string(samples) + " " + mask + "\r\n") &&
              in_.Line(line) && line == "0";
    }
    ~RawRefill()
    {
        if (fd_ >= 0) close(fd_);
    }
    bool Once()
    {
        return ok_ && SendAll(fd_, request_) && in_.Line(line_) &&
               std::strtoull(line_.c_str(), nullptr, 10) == area_.size() && in_.Line(line_) &&
               in_.Exact(area_.data(), area_.size());
    }

private:
    int fd_;
    Reader in_;
    std::string request_, line_;
    std::vector<char> area_;
    bool ok_ = false;
};

// A minimal iiod stand-in with nothing to compute per chunk: the description,
// "VERSION", "BufferSize", "0" for TIMEOUT, OPEN2 and CLOSE, and for each
// READBUF2 the length line, the mask line and a chunk made once.
class ReplayServer {
public:
    ReplayServer(std::string xml, std::string version, std::string mask, size_t max_chunk)
        : xml_(std::move(xml)), version_(std::move(version)), mask_(std::move(mask)), chunk_(max_chunk, 0x5a)
    {
        lfd_ = Listen(&port_);
        if (lfd_ >= 0) accept_ = std::thread([this] { Accept(); });
    }
    ~ReplayServer()
    {
        if (lfd_ < 0) return;
        shutdown(lfd_, SHUT_RDWR);
        accept_.join();
        std::lock_guard<std::mutex> g(lock_);
        for (int fd : fds_)
            shutdown(fd, SHUT_RDWR);
        for (auto& t : conns_)
            t.join();
        for (int fd : fds_)
            close(fd);
        close(lfd_);
    }
    uint16_t port() const { return port_; }

private:
    void Accept()
    {
        for (;;) {
            int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            NoDelay(fd);
            std::lock_guard<std::mutex> g(lock_);
            fds_.push_back(fd);
            conns_.emplace_back([this, fd] { Serve(fd); });
        }
    }
    void Serve(int fd)
    {
        Reader in(fd);
        std::string line;
        std::vector<std::string> t;
        while (in.Line(line)) {
            t.clear();
            for (size_t p = 0; p < line.size();) {
                const size_t q = std::min(line.find(' ', p), line.size());
                t.push_back(line.substr(p, q - p));
                p = q + 1;
            }
            bool ok = true;
            if (t.empty()) continue;
            if (t[0] == "PRINT") {
                ok = SendAll(fd, std::to_string(xml_.size()) + "\n" + xml_ + "\n");
            } else if (t[0] == "VERSION") {
                ok = SendAll(fd, version_ + "\n");
            } else if (t[0] == "READ" && t.back() == "BufferSize") {
                const std::string v = std::to_string(chunk_.size());
                ok = SendAll(fd, std::to_string(v.size()) + "\n" + v + "\n");
            } else if (t[0] == "READ") {
                ok = SendAll(fd, "-22\n");
            } else if (t[0] == "READBUF2" && t.size() == 3) {
                const size_t n = std::min<size_t>(std::strtoull(t[2].c_str(), nullptr, 10), chunk_.size());
                ok = SendAll(fd, std::to_string(n) + "\n" + mask_ + "\n") && SendAll(fd, chunk_.data(), n);
            } else if (t[0] == "EXIT") {
                break;
            } else {
                ok = SendAll(fd, "0\n");
            }
            if (!ok) break;
        }
        shutdown(fd, SHUT_RDWR);
    }

    std::string xml_, version_, mask_;
    std::vector<char> chunk_;
    uint16_t port_ = 0;
    int lfd_ = -1;
    std::thread accept_;
    std::mutex lock_;
    std::vector<int> fds_;
    std::vector<std::thread> conns_;
};

}  // namespace loopback
