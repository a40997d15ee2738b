// DNS-SD search for iiod servers over multicast DNS, and the scan records of
// the servers found.
#include "iio/mdns.h"
#include "iio/network.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <new>

namespace {

// Matched as a substring of each answer record's name, not as an exact name, and sent as a PTR
// query on every socket.
constexpr const char *service_name = "_iio._tcp.local";
constexpr int poll_ms = 2000;
// The search ends when one poll waits poll_ms with nothing, or when more than idle_stop has passed
// since the last reply that added a host.
constexpr auto idle_stop = std::chrono::milliseconds(2000);
constexpr size_t max_addr_text = 63;
// append never grows a description past description_size - 1 characters.
constexpr size_t description_size = 255; // 254 usable characters
constexpr size_t attr_read_size = 256;

using Clock = std::chrono::steady_clock;

// Numeric text of a reply's sender, cut to max_addr_text characters.
std::string sender_text(const sockaddr_storage &from, socklen_t len) {
  std::string text = network_address_text(reinterpret_cast<const sockaddr *>(&from), len);
  if (text.size() > max_addr_text)
    text.resize(max_addr_text);
  return text;
}

// Adds the hosts that one reply names; true when it added any.
bool parse_reply(const uint8_t *msg, size_t size, const sockaddr_storage &from, socklen_t from_len,
                 std::vector<dnssd_host> *hosts) {
  bool added = false;
  mdns::ForEachRecord(msg, size, 1, [&](const mdns::Record &rec) {
    if (rec.section != mdns::Section::Answer || rec.name.find(service_name) == std::string::npos)
      return;
    // An SRV answer yields the hostname and port; the address is the sender's, since SRV carries
    // none.
    if (rec.type == mdns::kTypeSrv) {
      mdns::Srv srv;
      if (!mdns::ParseSrv(msg, size, rec, &srv))
        return;
      dnssd_host h;
      h.hostname = srv.target;
      if (!h.hostname.empty() && h.hostname.back() == '.')
        h.hostname.pop_back();
      h.port = srv.port;
      // The bare address: the sender's port is not the server's.
      h.addr_str = sender_text(from, from_len);
      // The IPv6 scope id is kept, cut to 16 bits, so a later link-local AAAA address of this host
      // can carry the same interface.
      h.is_ipv6 = from.ss_family == AF_INET6;
      if (h.is_ipv6)
        h.iface =
            static_cast<uint16_t>(reinterpret_cast<const sockaddr_in6 *>(&from)->sin6_scope_id);
      if (h.addr_str.empty())
        return;
      hosts->push_back(std::move(h));
      added = true;
    } else if (rec.type == mdns::kTypeAaaa && rec.length == 16) {
      std::string owner = rec.name;
      if (!owner.empty() && owner.back() == '.')
        owner.pop_back();
      auto it = std::find_if(hosts->begin(), hosts->end(),
                             [&](const dnssd_host &h) { return h.is_ipv6 && h.hostname == owner; });
      if (it == hosts->end())
        return;
      sockaddr_in6 a6{};
      a6.sin6_family = AF_INET6;
      memcpy(&a6.sin6_addr, rec.data, 16);
      if (IN6_IS_ADDR_LINKLOCAL(&a6.sin6_addr))
        a6.sin6_scope_id = it->iface;
      dnssd_host h;
      h.is_ipv6 = true;
      h.hostname = it->hostname;
      h.port = it->port;
      h.iface = it->iface;
      h.addr_str = network_address_text(reinterpret_cast<sockaddr *>(&a6), sizeof a6);
      if (h.addr_str.size() > max_addr_text)
        h.addr_str.resize(max_addr_text);
      hosts->push_back(std::move(h));
      added = true;
    }
  });
  return added;
}

// Resolves the numeric address and port, tries each resulting address until one TCP connect
// succeeds, and closes that socket at once.
bool accepts_connection(const dnssd_host &h) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo *list = nullptr;
  if (::getaddrinfo(h.addr_str.c_str(), std::to_string(h.port).c_str(), &hints, &list) != 0)
    return false;
  bool ok = false;
  for (addrinfo *ai = list; ai && !ok; ai = ai->ai_next) {
    // A one-entry copy, so network_connect is handed only this address.
    addrinfo one = *ai;
    one.ai_next = nullptr;
    int fd = network_connect(&one);
    if (fd >= 0) {
      ::close(fd);
      ok = true;
    }
  }
  ::freeaddrinfo(list);
  return ok;
}

// Appends formatted text, never past the usable size of the description.
void append(std::string *text, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// vsnprintf is bounded by the space left, NUL included: with 250 characters held, the limit is 5,
// so at most 4 are added and the text stops at 254.
void append(std::string *text, const char *fmt, ...) {
  if (text->size() >= description_size - 1)
    return;
  char piece[description_size];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(piece, description_size - text->size(), fmt, ap);
  va_end(ap);
  text->append(piece);
}

} // namespace

// Fills hosts with the servers that answered and then accepted a TCP connection; returns 0 even
// when none did, and -ENOMEM with hosts cleared on allocation failure.
int dnssd_find_hosts(std::vector<dnssd_host> *hosts) {
  hosts->clear();
  try {
    std::vector<mdns::ClientSocket> sockets = mdns::OpenClientSockets(mdns::kPort);
    for (const auto &s : sockets)
      mdns::SendQuery(s, service_name, mdns::kTypePtr);

    std::vector<pollfd> fds;
    for (const auto &s : sockets)
      fds.push_back({s.fd, POLLIN, 0});
    auto last = Clock::now();
    uint8_t msg[mdns::kMaxMessage];
    while (!fds.empty()) {
      int r = ::poll(fds.data(), fds.size(), poll_ms);
      // An interrupted poll is retried; a timeout or any other poll error ends the search.
      if (r < 0 && errno == EINTR)
        continue;
      if (r <= 0)
        break;
      for (auto &p : fds) {
        if (!(p.revents & POLLIN))
          continue;
        // A negative recvfrom result ends reading from this socket for this pass.
        for (int k = 0; k < 64; ++k) { // a flood cannot keep the search here
          sockaddr_storage from{};
          socklen_t from_len = sizeof from;
          ssize_t n =
              ::recvfrom(p.fd, msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
          if (n < 0)
            break;
          if (parse_reply(msg, static_cast<size_t>(n), from, from_len, hosts))
            last = Clock::now();
        }
      }
      // last moves only when a reply added hosts, so unrelated mDNS traffic does not extend the
      // search.
      if (Clock::now() - last > idle_stop)
        break;
    }
    mdns::CloseClientSockets(&sockets);

    // Duplicates (the later one goes) and loopback addresses.
    std::vector<dnssd_host> unique;
    for (auto &h : *hosts) {
      if (h.addr_str == "127.0.0.1" || h.addr_str == "::1")
        continue;
      bool seen = std::any_of(unique.begin(), unique.end(), [&](const dnssd_host &u) {
        return u.hostname == h.hostname && u.addr_str == h.addr_str && u.port == h.port;
      });
      if (!seen)
        unique.push_back(std::move(h));
    }
    hosts->clear();
    // Each remaining host costs a full connect; those refusing it are dropped.
    for (auto &h : unique)
      if (accepts_connection(h))
        hosts->push_back(std::move(h));
    return 0;
  } catch (const std::bad_alloc &) {
    hosts->clear();
    return -ENOMEM;
  }
}

// Opens a context to the server to describe it; any failure to open it is reported as -ENOMEM.
int dnssd_fill_context_info(iio_context_info *info, const char *hostname, const char *addr_str,
                            uint16_t port) {
  std::string connect = addr_str;
  // A port other than IIOD_PORT is appended, with an address containing ':' bracketed: "fe80::1"
  // and 1234 give "[fe80::1]:1234".
  if (port != IIOD_PORT)
    connect = strchr(addr_str, ':') ? "[" + connect + "]:" + std::to_string(port)
                                    : connect + ":" + std::to_string(port);
  iio_context *ctx = network_create_context(connect.c_str());
  if (!ctx)
    return -ENOMEM;

  // The URI names the server by hostname, the connection above by address.
  std::string uri = port == IIOD_PORT ? std::string("ip:") + hostname
                                      : std::string("ip:") + hostname + ":" + std::to_string(port);
  std::string description;
  const char *model = iio_context_get_attr_value(ctx, "hw_model");
  const char *serial = iio_context_get_attr_value(ctx, "hw_serial");
  // The description uses, in order: model and serial, either one, the device names, or else the
  // context's own description.
  if (model && serial) {
    append(&description, "%s (%s), serial=%s", addr_str, model, serial);
  } else if (model || serial) {
    append(&description, "%s %s", addr_str, model ? model : serial);
  } else if (iio_context_get_devices_count(ctx) > 0) {
    append(&description, "%s (", addr_str);
    const iio_device *adc = nullptr;
    for (unsigned i = 0; i < iio_context_get_devices_count(ctx); ++i) {
      const iio_device *dev = iio_context_get_device(ctx, i);
      const char *name = iio_device_get_name(dev);
      if (!name)
        continue;
      append(&description, "%s,", name);
      // The last device whose name contains "_adc" supplies Model and MachineId.
      if (strstr(name, "_adc"))
        adc = dev;
    }
    // Replaces the last character, which is the trailing comma when every name fit.
    if (!description.empty())
      description.back() = ')';
    if (adc) {
      char m[attr_read_size], id[attr_read_size];
      // Both reads must return a positive length, else nothing is added.
      if (iio_device_attr_read(adc, "Model", m, sizeof m) > 0 &&
          iio_device_attr_read(adc, "MachineId", id, sizeof id) > 0)
        append(&description, " Model=%s MachineId=%s", m, id);
    }
  } else {
    const char *desc = iio_context_get_description(ctx);
    append(&description, "%s", desc ? desc : "");
  }
  // Everything read from ctx was copied into description before it is destroyed here.
  iio_context_destroy(ctx);
  info->description = std::move(description);
  info->uri = std::move(uri);
  return 0;
}

// -ENXIO only when no server passed the search; servers that fail to open are skipped, and 0 is
// returned even if all of them fail.
int dnssd_context_scan(iio_scan_result *scan) {
  std::vector<dnssd_host> hosts;
  int ret = dnssd_find_hosts(&hosts);
  if (ret < 0)
    return ret;
  if (hosts.empty())
    return -ENXIO;
  for (const auto &h : hosts) {
    iio_context_info info;
    // A server that cannot be opened is left out; the others still count.
    if (dnssd_fill_context_info(&info, h.hostname.c_str(), h.addr_str.c_str(), h.port) < 0)
      continue;
    *iio_scan_result_add(scan) = std::move(info);
  }
  return 0;
}
