// Multicast DNS message rules and client sockets.
#include "iio/mdns.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mdns {

namespace {

// Reads a big-endian 16-bit value; the 32-bit reader and Put16 use the same network byte order, as
// DNS messages require.
uint16_t Get16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Get32(const uint8_t *p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
void Put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Size of the fixed DNS header: id, flags and four 16-bit counts at offsets 4, 6, 8 and 10.
constexpr size_t kHeader = 12;

// Decodes and discards a name only to advance offset, under the same limits as ReadName.
bool SkipName(const uint8_t *msg, size_t size, size_t *offset) {
  std::string ignored;
  return ReadName(msg, size, offset, &ignored);
}

// Rejects only the address INADDR_LOOPBACK; other addresses pass.
bool Usable4(const sockaddr_in *a) { return a->sin_addr.s_addr != htonl(INADDR_LOOPBACK); }

// Rejects the IPv6 loopback address and the address held in mapped_loopback; every other address
// is usable.
bool Usable6(const sockaddr_in6 *a) {
  static const uint8_t mapped_loopback[16] = {0, 0, 0,    0,    0,   0, 0, 0,
                                              0, 0, 0xff, 0xff, 127, 0, 0, 1};
  if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr) || memcmp(&a->sin6_addr, mapped_loopback, 16) == 0)
    return false;
  return true;
}

// Opens one UDP socket for the family of local, joined to the multicast group on that interface
// and bound to the wildcard address on port; if any required option or the bind fails, the socket
// is closed and -1 returned.
int OpenOne(const sockaddr *local, uint16_t port, unsigned ifindex) {
  const int family = local->sa_family;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0)
    return -1;
  int one = 1, zero = 0;
  // SO_REUSEADDR must succeed so several sockets and other listeners can share the port; the
  // SO_REUSEPORT result is ignored.
  bool ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (family == AF_INET) {
    const in_addr iface = reinterpret_cast<const sockaddr_in *>(local)->sin_addr;
    // A time-to-live of 1 keeps queries on the local link, and loopback lets other processes on
    // this host see them.
    unsigned char ttl = 1, loop = 1;
    ip_mreq mreq{};
    mreq.imr_multiaddr.s_addr = inet_addr("224.0.0.251");
    mreq.imr_interface = iface;
    ok = ok && ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0 &&
         ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) == 0 &&
         ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0 &&
         ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface) == 0;
    // Only the groups this socket joined, on its own interface.
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    // Binding to the wildcard rather than the interface address lets the socket receive datagrams
    // sent to the group address.
    ok = ok && ::bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) == 0;
  } else {
    int hops = 1;
    unsigned loop = 1;
    ipv6_mreq mreq{};
    inet_pton(AF_INET6, "ff02::fb", &mreq.ipv6mr_multiaddr);
    mreq.ipv6mr_interface = ifindex;
    // V6ONLY keeps this socket from also taking IPv4 traffic on the same port; here the interface
    // is chosen by ifindex rather than by address.
    ok = ok && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) == 0 &&
         ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) == 0 &&
         ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop, sizeof loop) == 0 &&
         ::setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof mreq) == 0 &&
         ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &ifindex, sizeof ifindex) == 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, &zero, sizeof zero);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(port);
    any.sin6_addr = in6addr_any;
    ok = ok && ::bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) == 0;
  }
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

} // namespace

// Writes a one-question query into buf and returns its length, or -EINVAL when the name does not
// fit or has an empty or over-long label. For "a.local." the trailing dot is dropped, the labels
// fill offsets 12 to 19, the root byte sits at 20, and type and class bring the result to 25.
long BuildQuery(uint8_t *buf, size_t size, const char *name, uint16_t type, bool unicast_response,
                uint16_t id) {
  size_t name_len = strlen(name);
  // A first bound on the whole message; the per-label check below reserves the root byte and the
  // four bytes of type and class.
  if (name_len + kHeader + 6 > size || size < kHeader + 5)
    return -EINVAL;
  // Flags and every count except the question count stay zero, which marks a standard query.
  memset(buf, 0, kHeader);
  Put16(buf, id);
  Put16(buf + 4, 1); // one question
  size_t pos = kHeader;
  const char *p = name;
  const char *end = name + name_len;
  if (p < end && end[-1] == '.')
    --end;
  while (p < end) {
    const char *dot = static_cast<const char *>(memchr(p, '.', static_cast<size_t>(end - p)));
    if (!dot)
      dot = end;
    size_t label = static_cast<size_t>(dot - p);
    // Beyond the label, one length byte plus five more (root, type, class) must still fit; "a..b"
    // fails here on its empty label.
    if (label == 0 || label > 63 || pos + 1 + label + 5 > size)
      return -EINVAL;
    buf[pos++] = static_cast<uint8_t>(label);
    memcpy(buf + pos, p, label);
    pos += label;
    p = dot < end ? dot + 1 : end;
  }
  buf[pos++] = 0;
  Put16(buf + pos, type);
  Put16(buf + pos + 2, static_cast<uint16_t>(kClassIn | (unicast_response ? kUnicastResponse : 0)));
  return static_cast<long>(pos + 4);
}

// Decodes a possibly compressed name at *offset into dotted text ending in a dot and moves *offset
// past the stored name. For bytes 03 'f' 'o' 'o' C0 0C at offset 40, with "local" stored at 12,
// the result is "foo.local." and *offset becomes 46, just past the first pointer.
bool ReadName(const uint8_t *msg, size_t size, size_t *offset, std::string *out) {
  out->clear();
  size_t pos = *offset;
  size_t after = 0; // where the stored name ends, once a pointer was followed
  bool jumped = false;
  int jumps = 0, labels = 0;
  for (;;) {
    if (pos >= size)
      return false;
    uint8_t len = msg[pos];
    // Lengths from 0xC0 up are pointers whose low 14 bits give the target; lengths 0x40 to 0xBF
    // fall through and are refused by the check below.
    if (len >= 0xC0) {
      if (pos + 1 >= size || ++jumps > kMaxJumps)
        return false;
      size_t target = (static_cast<size_t>(len & 0x3F) << 8) | msg[pos + 1];
      if (!jumped) {
        after = pos + 2;
        jumped = true;
      }
      pos = target;
      continue;
    }
    if (len == 0) {
      *offset = jumped ? after : pos + 1;
      if (out->empty())
        out->push_back('.'); // the root; not `= "."`, which g++ 12 wrongly flags -Wrestrict
      return true;
    }
    if (len > 63 || pos + 1 + len > size || ++labels > kMaxLabels)
      return false;
    // The pointer count restarts after each label, so kMaxJumps bounds chains of bare pointers
    // while kMaxLabels bounds loops that pass through labels.
    jumps = 0;
    // The +1 counts the dot appended after the label.
    if (out->size() + len + 1 > kMaxName)
      return false;
    out->append(reinterpret_cast<const char *>(msg + pos + 1), len);
    out->push_back('.');
    pos += 1 + len;
  }
}

// Calls fn for each record of the three record sections in header order. Returns false only for a
// message shorter than the header or with more than max_questions questions; a truncated body ends
// the walk with true, after the records already delivered.
bool ForEachRecord(const uint8_t *msg, size_t size, unsigned max_questions,
                   const std::function<void(const Record &)> &fn) {
  if (size < kHeader)
    return false;
  const unsigned questions = Get16(msg + 4);
  const unsigned counts[3] = {Get16(msg + 6), Get16(msg + 8), Get16(msg + 10)};
  if (questions > max_questions)
    return false;
  size_t pos = kHeader;
  for (unsigned q = 0; q < questions; ++q) {
    // Each question is a name followed by four bytes of type and class, skipped unread.
    if (!SkipName(msg, size, &pos) || pos + 4 > size)
      return true;
    pos += 4;
  }
  for (int s = 0; s < 3; ++s) {
    for (unsigned i = 0; i < counts[s]; ++i) {
      Record rec{};
      rec.section = static_cast<Section>(s);
      // The fixed part of a record is ten bytes: type, class, a 32-bit time-to-live and the data
      // length.
      if (!ReadName(msg, size, &pos, &rec.name) || pos + 10 > size)
        return true;
      rec.type = Get16(msg + pos);
      rec.rclass = Get16(msg + pos + 2);
      rec.ttl = Get32(msg + pos + 4);
      rec.length = Get16(msg + pos + 8);
      pos += 10;
      if (pos + rec.length > size)
        return true;
      // data points into msg, so a Record is only valid while the caller's message buffer is.
      rec.data = msg + pos;
      pos += rec.length;
      fn(rec);
    }
  }
  return true;
}

// Reads priority, weight and port from the first six data bytes, then the target name; records
// with fewer than eight data bytes are refused.
bool ParseSrv(const uint8_t *msg, size_t size, const Record &rec, Srv *out) {
  if (rec.length < 8)
    return false;
  size_t start = static_cast<size_t>(rec.data - msg);
  out->priority = Get16(rec.data);
  out->weight = Get16(rec.data + 2);
  out->port = Get16(rec.data + 4);
  size_t pos = start + 6;
  // The target may point anywhere in the message but must start inside the record.
  return ReadName(msg, size, &pos, &out->target) && pos <= start + rec.length;
}

// Opens one socket per usable interface address, so an interface with both an IPv4 and an IPv6
// address gets two. Entries without an address, on down interfaces, with loopback addresses or
// names starting "teredo", or whose socket setup fails are skipped, and at most kMaxSockets
// sockets are opened; an unreadable interface list gives an empty vector.
std::vector<ClientSocket> OpenClientSockets(uint16_t port) {
  std::vector<ClientSocket> result;
  ifaddrs *list = nullptr;
  if (::getifaddrs(&list) < 0)
    return result;
  for (ifaddrs *ifa = list; ifa && result.size() < kMaxSockets; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || !(ifa->ifa_flags & IFF_UP) || !ifa->ifa_name)
      continue;
    if (strncmp(ifa->ifa_name, "teredo", 6) == 0)
      continue;
    const int family = ifa->ifa_addr->sa_family;
    char text[INET6_ADDRSTRLEN] = "";
    unsigned ifindex = if_nametoindex(ifa->ifa_name);
    if (family == AF_INET) {
      auto *a = reinterpret_cast<const sockaddr_in *>(ifa->ifa_addr);
      if (!Usable4(a))
        continue;
      inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    } else if (family == AF_INET6) {
      auto *a = reinterpret_cast<const sockaddr_in6 *>(ifa->ifa_addr);
      if (!Usable6(a))
        continue;
      inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    int fd = OpenOne(ifa->ifa_addr, port, ifindex);
    if (fd < 0)
      continue;
    ClientSocket s;
    s.fd = fd;
    s.family = family;
    s.port = port;
    s.ifindex = ifindex;
    s.local = text;
    result.push_back(std::move(s));
  }
  ::freeifaddrs(list);
  return result;
}

// Closes each open descriptor and empties the vector, so a second call does nothing.
void CloseClientSockets(std::vector<ClientSocket> *sockets) {
  for (auto &s : *sockets)
    if (s.fd >= 0)
      ::close(s.fd);
  sockets->clear();
}

// Returns 0 once the datagram is sent, -errno if sendto fails, or the negative result of
// BuildQuery.
int SendQuery(const ClientSocket &sock, const char *name, uint16_t type) {
  uint8_t buf[kMaxMessage];
  // A socket not bound to kPort asks for unicast replies, because multicast replies go to kPort,
  // where it does not listen.
  long len = BuildQuery(buf, sizeof buf, name, type, sock.port != kPort);
  if (len < 0)
    return static_cast<int>(len);
  ssize_t sent;
  if (sock.family == AF_INET) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
    sent = ::sendto(sock.fd, buf, static_cast<size_t>(len), MSG_NOSIGNAL,
                    reinterpret_cast<sockaddr *>(&to), sizeof to);
  } else {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(kPort);
    inet_pton(AF_INET6, "ff02::fb", &to.sin6_addr);
    // The scope id ties the link-local group address to this socket's interface.
    to.sin6_scope_id = sock.ifindex;
    sent = ::sendto(sock.fd, buf, static_cast<size_t>(len), MSG_NOSIGNAL,
                    reinterpret_cast<sockaddr *>(&to), sizeof to);
  }
  return sent < 0 ? -errno : 0;
}

} // namespace mdns
