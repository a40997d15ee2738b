#include "scanner/mdns_browser.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "iio/mdns.h"

namespace {

constexpr std::size_t kMaxSender = 63;
constexpr std::size_t kMaxLine = 999;
constexpr std::size_t kMaxTxtKeys = 128;

std::mutex g_sink_mutex;
MdnsLineSinkFn g_sink;
bool g_sink_installed = false;

std::mutex g_browse_mutex;

uint16_t Get16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t Get32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Control characters never reach a line: a name or TXT text holding "\n"
// must not pose as another record's line.
std::string Clean(const char* p, std::size_t n)
{
    std::string out(p, n);
    for (auto& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}
std::string Clean(const std::string& s)
{
    return Clean(s.data(), s.size());
}

// Moves *pos past a name as stored (labels up to the root or a pointer).
bool SkipStoredName(const uint8_t* msg, std::size_t size, std::size_t* pos)
{
    std::size_t p = *pos;
    for (;;) {
        if (p >= size) return false;
        const uint8_t len = msg[p];
        if (len >= 0xC0) {
            if (p + 2 > size) return false;
            *pos = p + 2;
            return true;
        }
        if (len == 0) {
            *pos = p + 1;
            return true;
        }
        if (len > 63 || p + 1 + len > size) return false;
        p += 1 + len;
    }
}

// The name at offset, compression resolved; "" when it cannot be read.
std::string NameAt(const uint8_t* msg, std::size_t size, std::size_t offset)
{
    std::string name;
    if (!mdns::ReadName(msg, size, &offset, &name)) return {};
    return Clean(name);
}

std::string SenderText(const sockaddr* from)
{
    char host[NI_MAXHOST] = "";
    char serv[NI_MAXSERV] = "";
    const socklen_t len = from->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (getnameinfo(from, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0) return {};
    const uint16_t port = from->sa_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(from)->sin6_port
                                                      : reinterpret_cast<const sockaddr_in*>(from)->sin_port;
    std::string out;
    if (port == 0)
        out = host;
    else if (from->sa_family == AF_INET6)
        out = std::string("[") + host + "]:" + serv;
    else
        out = std::string(host) + ":" + serv;
    if (out.size() > kMaxSender) out.resize(kMaxSender);
    return out;
}

std::string Finish(std::string line)
{
    if (line.size() > kMaxLine - 1) line.resize(kMaxLine - 1);
    line += '\n';
    return line;
}

const char* SectionName(int s)
{
    static const char* const names[] = {"answer", "authority", "additional"};
    return names[s];
}

void PrintRecord(std::vector<std::string>& out, const std::string& prefix, const uint8_t* msg, std::size_t size,
                 uint16_t type, uint16_t rclass, uint32_t ttl, std::size_t data, uint16_t length)
{
    const uint8_t* d = msg + data;
    std::ostringstream os;
    os << prefix;
    char text[INET6_ADDRSTRLEN] = "";
    switch (type) {
    case mdns::kTypeA:
        if (length == 4) inet_ntop(AF_INET, d, text, sizeof text);
        os << "A " << (length == 4 ? text : "0.0.0.0");
        break;
    case mdns::kTypeAaaa:
        if (length == 16) inet_ntop(AF_INET6, d, text, sizeof text);
        os << "AAAA " << (length == 16 ? text : "::");
        break;
    case mdns::kTypePtr:
        os << "PTR " << (length >= 2 ? NameAt(msg, size, data) : std::string()) << " rclass 0x" << std::hex << rclass
           << std::dec << " ttl " << ttl << " length " << length;
        break;
    case mdns::kTypeSrv:
        if (length >= 8)
            os << "SRV " << NameAt(msg, size, data + 6) << " priority " << Get16(d) << " weight " << Get16(d + 2)
               << " port " << Get16(d + 4);
        else
            os << "SRV  priority 0 weight 0 port 0";
        break;
    case mdns::kTypeTxt: {
        std::size_t pos = 0, keys = 0;
        while (pos < length && keys < kMaxTxtKeys) {
            const std::size_t len = d[pos];
            if (len >= length - pos) break;
            const char* s = reinterpret_cast<const char*>(d + pos + 1);
            pos += 1 + len;
            std::size_t sep = 0;
            bool found = false;
            for (std::size_t c = 0; c < len; ++c) {
                if (s[c] == '=') {
                    sep = c;
                    found = true;
                    break;
                }
                if (static_cast<unsigned char>(s[c]) < 0x20 || static_cast<unsigned char>(s[c]) > 0x7e) break;
            }
            if (!found || sep == 0) continue;
            ++keys;
            std::string line = prefix + "TXT " + Clean(s, sep);
            if (sep + 1 < len) line += " = " + Clean(s + sep + 1, len - sep - 1);
            out.push_back(Finish(std::move(line)));
        }
        return;
    }
    default:
        os << "type " << type << " rclass 0x" << std::hex << rclass << std::dec << " ttl " << ttl << " length "
           << length;
        break;
    }
    out.push_back(Finish(os.str()));
}

}  // namespace

void SetMdnsLineSink(MdnsLineSinkFn sink)
{
    std::lock_guard lock(g_sink_mutex);
    g_sink_installed = static_cast<bool>(sink);
    g_sink = std::move(sink);
}

void EmitMdnsLine(const std::string& line)
{
    std::lock_guard lock(g_sink_mutex);
    if (g_sink_installed) {
        g_sink(line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::vector<std::string> MdnsReplyLines(const uint8_t* msg, std::size_t size, const sockaddr* from)
{
    std::vector<std::string> out;
    if (size < 12) return out;
    const unsigned questions = Get16(msg + 4);
    if (questions >= 2) return out;
    const unsigned counts[3] = {Get16(msg + 6), Get16(msg + 8), Get16(msg + 10)};
    const std::string sender = SenderText(from);
    std::size_t pos = 12;
    for (unsigned q = 0; q < questions; ++q) {
        if (!SkipStoredName(msg, size, &pos) || pos + 4 > size) return out;
        pos += 4;
    }
    for (int s = 0; s < 3; ++s) {
        for (unsigned i = 0; i < counts[s]; ++i) {
            const std::size_t name_at = pos;
            if (!SkipStoredName(msg, size, &pos) || pos + 10 > size) return out;
            const uint16_t type = Get16(msg + pos);
            const uint16_t rclass = Get16(msg + pos + 2);
            const uint32_t ttl = Get32(msg + pos + 4);
            const uint16_t length = Get16(msg + pos + 8);
            pos += 10;
            if (pos + length > size) return out;
            const std::string prefix = sender + " : " + SectionName(s) + " " + NameAt(msg, size, name_at) + " ";
            PrintRecord(out, prefix, msg, size, type, rclass, ttl, pos, length);
            pos += length;
        }
    }
    return out;
}

void MdnsBrowser::SendQuery(const std::string& service, int seconds, const std::function<bool()>& keep_going)
{
    std::lock_guard browse(g_browse_mutex);
    auto sockets = mdns::OpenClientSockets(0);
    if (sockets.empty()) {
        EmitMdnsLine("Failed to open any client sockets\n");
        throw std::runtime_error("Failed to open any client sockets");
    }
    struct Closer {
        std::vector<mdns::ClientSocket>* s;
        ~Closer()
        {
            mdns::CloseClientSockets(s);
            EmitMdnsLine("Closed sockets\n");
        }
    } closer{&sockets};

    for (const auto& s : sockets) {
        std::string line = (s.family == AF_INET ? "Local IPv4 address: " : "Local IPv6 address: ") + s.local;
        if (s.family == AF_INET && s.port != 0) line += ":" + std::to_string(s.port);
        EmitMdnsLine(line + "\n");
    }
    EmitMdnsLine("Opened " + std::to_string(sockets.size()) + " sockets for mDNS query\n");
    EmitMdnsLine("Sending mDNS query: " + service + "\n");
    for (const auto& s : sockets) {
        const int r = mdns::SendQuery(s, service.c_str(), mdns::kTypePtr);
        if (r < 0) EmitMdnsLine(std::string("Failed to send mDNS query: ") + std::strerror(-r) + "\n");
    }
    EmitMdnsLine("Reading mDNS query replies\n");

    using Clock = std::chrono::steady_clock;
    const auto quiet = std::chrono::seconds(seconds < 0 ? 0 : seconds);
    const auto deadline = Clock::now() + quiet;  // a chatty peer cannot hold the browse
    auto last = Clock::now();
    std::vector<pollfd> fds;
    for (const auto& s : sockets)
        fds.push_back({s.fd, POLLIN, 0});
    std::vector<uint8_t> buf(mdns::kMaxMessage);
    for (;;) {
        if (keep_going && !keep_going()) break;
        const auto now = Clock::now();
        const auto end = std::min(last + quiet, deadline);
        if (now >= end) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count() + 1;
        const int rc = poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 100)));
        if (rc < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (rc == 0) continue;
        last = Clock::now();
        for (auto& p : fds) {
            if (!(p.revents & POLLIN)) continue;
            sockaddr_storage from{};
            socklen_t from_len = sizeof from;
            const ssize_t n = recvfrom(p.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
            if (n <= 0) continue;
            for (const auto& line :
                 MdnsReplyLines(buf.data(), static_cast<std::size_t>(n), reinterpret_cast<const sockaddr*>(&from)))
                EmitMdnsLine(line);
        }
    }
}
