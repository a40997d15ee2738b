/*
 * Parses raw mDNS reply datagrams into MdnsRecord values and runs one PTR browse. SendQuery opens
 * the client sockets, sends the query on each and polls them. Every datagram goes through
 * MdnsReplyRecords, which checks the DNS header, skips the questions and walks the answer,
 * authority and additional records, with AddRecords decoding each type's data. Each record is
 * handed to output.record and, formatted by MdnsRecordLine, to output.line. A process-wide mutex
 * serializes browses, and Clean scrubs every text taken from the wire.
 */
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

// These bound the sender text, a whole line including its newline, and the keys taken from a
// single TXT record.
constexpr std::size_t kMaxSender = 63;
constexpr std::size_t kMaxLine = 999;
constexpr std::size_t kMaxTxtKeys = 128;

// Held for a whole SendQuery, reply loop included, so a second browse in the process waits until
// the first ends.
std::mutex g_browse_mutex;

// Big-endian reads, as DNS stores its integers; callers check the bounds first.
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
    // DEL also counts as a control character; bytes above it pass through unchanged.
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
    // *pos is written only on success; a failure leaves it where it was.
    std::size_t p = *pos;
    for (;;) {
        if (p >= size) return false;
        const uint8_t len = msg[p];
        // A length byte of 0xC0 or more starts a two-byte compression pointer, which ends the
        // stored name, and a zero byte is the root label. Any other length over 63, or a label
        // that runs past size, fails.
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
    // mdns::ReadName resolves compression pointers against the whole message. On failure, any
    // partial name is discarded.
    if (!mdns::ReadName(msg, size, &offset, &name)) return {};
    return Clean(name);
}

std::string SenderText(const sockaddr* from)
{
    char host[NI_MAXHOST] = "";
    char serv[NI_MAXSERV] = "";
    // The address length given to getnameinfo follows the family. If getnameinfo fails, the sender
    // is empty.
    const socklen_t len = from->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (getnameinfo(from, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0) return {};
    // The raw port is read only to test it for zero; the printed port comes from serv.
    const uint16_t port = from->sa_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(from)->sin6_port
                                                      : reinterpret_cast<const sockaddr_in*>(from)->sin_port;
    std::string out;
    if (port == 0)
        out = host;
    else if (from->sa_family == AF_INET6)
        out = std::string("[") + host + "]:" + serv;
    else
        out = std::string(host) + ":" + serv;
    // The cut to kMaxSender can shorten an IPv6 form mid-text.
    if (out.size() > kMaxSender) out.resize(kMaxSender);
    return out;
}

// The source's IPv4 address, also of an IPv4-mapped IPv6 source; "" else.
std::string SenderIpv4(const sockaddr* from)
{
    char text[INET_ADDRSTRLEN] = "";
    if (from->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(from)->sin_addr, text, sizeof text);
        return text;
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6*>(from)->sin6_addr;
    if (from->sa_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&v6)) {
        // An IPv4-mapped IPv6 address carries the IPv4 address in its last four bytes.
        inet_ntop(AF_INET, v6.s6_addr + 12, text, sizeof text);
        return text;
    }
    return {};
}

std::string Finish(std::string line)
{
    // Example: a 1200-character text is cut to 998 characters, and the newline brings it to 999,
    // kMaxLine.
    if (line.size() > kMaxLine - 1) line.resize(kMaxLine - 1);
    line += '\n';
    return line;
}

const char* SectionName(int s)
{
    // Indexed in MdnsSection's declaration order.
    static const char* const names[] = {"answer", "authority", "additional"};
    return names[s];
}

// The record's type-specific fields; a TXT record gives one record per key
// (none without a key).
void AddRecords(std::vector<MdnsRecord>& out, MdnsRecord record, const uint8_t* msg, std::size_t size, std::size_t data)
{
    // data is the message offset of the record's data. The caller has already checked that length
    // bytes fit inside the message.
    const uint8_t* d = msg + data;
    const uint16_t length = record.length;
    char text[INET6_ADDRSTRLEN] = "";
    switch (record.type) {
    case mdns::kTypeA:
        if (length == 4) inet_ntop(AF_INET, d, text, sizeof text);
        // A or AAAA data of the wrong length is not parsed and gives the all-zero address text.
        record.address = length == 4 ? text : "0.0.0.0";
        break;
    case mdns::kTypeAaaa:
        if (length == 16) inet_ntop(AF_INET6, d, text, sizeof text);
        record.address = length == 16 ? text : "::";
        break;
    case mdns::kTypePtr:
        // The name is read from its message offset, so compression pointers pointing elsewhere in
        // the message still resolve.
        if (length >= 2) record.target = NameAt(msg, size, data);
        break;
    case mdns::kTypeSrv:
        // SRV data holds three 16-bit fields (priority, weight, port), then the target name at
        // offset 6.
        if (length >= 8) {
            record.priority = Get16(d);
            record.weight = Get16(d + 2);
            record.port = Get16(d + 4);
            record.target = NameAt(msg, size, data + 6);
        }
        break;
    case mdns::kTypeTxt: {
        std::size_t pos = 0, keys = 0;
        // TXT data is a run of length-prefixed strings. The walk ends at the data's end, after
        // kMaxTxtKeys keys, or at a string that does not fit.
        while (pos < length && keys < kMaxTxtKeys) {
            const std::size_t len = d[pos];
            // A string needs pos + 1 + len ≤ length. Example: with length 10 and pos 4, a len of 5
            // fits exactly, while a len of 6 ends the walk.
            if (len >= length - pos) break;
            const char* s = reinterpret_cast<const char*>(d + pos + 1);
            pos += 1 + len;
            std::size_t sep = 0;
            bool found = false;
            // The scan stops at the first '=' or at the first non-printable byte. A string with no
            // '=' in its printable prefix, or one starting with '=', gives no record and does not
            // count towards the key limit.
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
            MdnsRecord& entry = out.emplace_back(record);
            entry.key = Clean(s, sep);
            // A key with nothing after '=' keeps an empty value.
            if (sep + 1 < len) entry.value = Clean(s + sep + 1, len - sep - 1);
        }
        // The per-key copies stand in for the TXT record itself, so a TXT record without keys adds
        // nothing.
        return;
    }
    default:
        break;
    }
    out.push_back(std::move(record));
}

}  // namespace

std::vector<MdnsRecord> MdnsReplyRecords(const uint8_t* msg, std::size_t size, const sockaddr* from)
{
    std::vector<MdnsRecord> out;
    // Twelve bytes is the DNS header: the question count sits at offset 4, and the three section
    // counts at 6, 8 and 10.
    if (size < 12) return out;
    const unsigned questions = Get16(msg + 4);
    if (questions >= 2) return out;
    const unsigned counts[3] = {Get16(msg + 6), Get16(msg + 8), Get16(msg + 10)};
    MdnsRecord base;
    // The sender fields are worked out once per message and copied into every record.
    base.sender = SenderText(from);
    base.sender_ipv4 = SenderIpv4(from);
    std::size_t pos = 12;
    for (unsigned q = 0; q < questions; ++q) {
        // Each question is a name followed by four bytes of type and class.
        if (!SkipStoredName(msg, size, &pos) || pos + 4 > size) return out;
        pos += 4;
    }
    for (int s = 0; s < 3; ++s) {
        for (unsigned i = 0; i < counts[s]; ++i) {
            const std::size_t name_at = pos;
            // After the owner name come ten fixed bytes: type at 0, class at 2, 32-bit TTL at 4
            // and data length at 8.
            if (!SkipStoredName(msg, size, &pos) || pos + 10 > size) return out;
            const uint16_t length = Get16(msg + pos + 8);
            if (pos + 10 + length > size) return out;
            MdnsRecord record = base;
            record.section = static_cast<MdnsSection>(s);
            record.type = Get16(msg + pos);
            record.rclass = Get16(msg + pos + 2);
            record.ttl = Get32(msg + pos + 4);
            record.length = length;
            // The owner name is read from its start offset, resolving compression, after pos has
            // already moved past it.
            record.name = NameAt(msg, size, name_at);
            pos += 10;
            AddRecords(out, std::move(record), msg, size, pos);
            // Advancing by the declared length, not by what AddRecords read, keeps the walk on the
            // next record's boundary.
            pos += length;
        }
    }
    return out;
}

std::string MdnsRecordLine(const MdnsRecord& r)
{
    std::ostringstream os;
    // The type-specific tail follows. PTR and unknown types also print the class in hex, the TTL
    // and the data length.
    os << r.sender << " : " << SectionName(static_cast<int>(r.section)) << " " << r.name << " ";
    switch (r.type) {
    case mdns::kTypeA:
        os << "A " << r.address;
        break;
    case mdns::kTypeAaaa:
        os << "AAAA " << r.address;
        break;
    case mdns::kTypePtr:
        os << "PTR " << r.target << " rclass 0x" << std::hex << r.rclass << std::dec << " ttl " << r.ttl << " length "
           << r.length;
        break;
    case mdns::kTypeSrv:
        os << "SRV " << r.target << " priority " << r.priority << " weight " << r.weight << " port " << r.port;
        break;
    case mdns::kTypeTxt:
        os << "TXT " << r.key;
        if (!r.value.empty()) os << " = " << r.value;
        break;
    default:
        os << "type " << r.type << " rclass 0x" << std::hex << r.rclass << std::dec << " ttl " << r.ttl << " length "
           << r.length;
        break;
    }
    return Finish(os.str());
}

void MdnsBrowser::SendQuery(const std::string& service, int seconds, const MdnsBrowseOutput& output,
                            const std::function<bool()>& keep_going)
{
    std::lock_guard browse(g_browse_mutex);
    const auto emit = [&output](const std::string& line) {
        if (output.line) output.line(line);
    };
    // If no socket opens, the failure is emitted as a line and also thrown.
    auto sockets = mdns::OpenClientSockets(0);
    if (sockets.empty()) {
        emit("Failed to open any client sockets\n");
        throw std::runtime_error("Failed to open any client sockets");
    }
    // Closer closes the sockets on every exit, including an exception thrown from a caller's
    // callback, so no descriptor outlives the browse.
    struct Closer {
        std::vector<mdns::ClientSocket>* s;
        const MdnsBrowseOutput& output;
        ~Closer()
        {
            mdns::CloseClientSockets(s);
            try {
                if (output.line) output.line("Closed sockets\n");
            } catch (...) {
                // A line that cannot be taken is not the browse's failure.
            }
        }
    } closer{&sockets, output};

    for (const auto& s : sockets) {
        std::string line = (s.family == AF_INET ? "Local IPv4 address: " : "Local IPv6 address: ") + s.local;
        if (s.family == AF_INET && s.port != 0) line += ":" + std::to_string(s.port);
        emit(line + "\n");
    }
    emit("Opened " + std::to_string(sockets.size()) + " sockets for mDNS query\n");
    emit("Sending mDNS query: " + service + "\n");
    for (const auto& s : sockets) {
        // A failed send is reported with its negated return as errno text, and the remaining
        // sockets still get the query.
        const int r = mdns::SendQuery(s, service.c_str(), mdns::kTypePtr);
        if (r < 0) emit(std::string("Failed to send mDNS query: ") + std::strerror(-r) + "\n");
    }
    emit("Reading mDNS query replies\n");

    using Clock = std::chrono::steady_clock;
    // The loop ends at the earlier of quiet time after the last datagram and deadline, and
    // negative seconds count as zero. Example: with seconds 4 and a datagram at 3 s, last + 4 is 7
    // s and deadline is 4 s, so the loop ends at 4 s.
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
        // Adding 1 ms rounds the wait up so poll does not wake just before end. Capping the wait
        // at 100 ms means keep_going is asked at least that often.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count() + 1;
        const int rc = poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 100)));
        if (rc < 0) {
            // An interrupted poll is retried; any other poll error ends the browse quietly,
            // without throwing.
            if (errno == EINTR) continue;
            break;
        }
        if (rc == 0) continue;
        // Any readable socket counts as activity for the quiet timer.
        last = Clock::now();
        for (auto& p : fds) {
            if (!(p.revents & POLLIN)) continue;
            sockaddr_storage from{};
            socklen_t from_len = sizeof from;
            const ssize_t n = recvfrom(p.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
            // A failed or empty read on one socket is skipped, and the other sockets are still
            // read.
            if (n <= 0) continue;
            for (const auto& record :
                 MdnsReplyRecords(buf.data(), static_cast<std::size_t>(n), reinterpret_cast<const sockaddr*>(&from))) {
                // Each record goes to record before line. An exception from either callback leaves
                // the browse, and Closer then closes the sockets.
                if (output.record) output.record(record);
                if (output.line) output.line(MdnsRecordLine(record));
            }
        }
    }
}
