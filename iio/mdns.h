// Multicast DNS messages and client sockets, shared by the DNS-SD search of
// the IIO library and the daemon's mDNS browser.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace mdns {

constexpr uint16_t kPort = 5353;
constexpr size_t kMaxMessage = 2048;
constexpr size_t kMaxName = 256; // extracted name, with its final "."
constexpr int kMaxJumps = 16;    // pointer jumps in a row
constexpr int kMaxLabels = 64;
constexpr size_t kMaxSockets = 32;

enum : uint16_t { kTypeA = 1, kTypePtr = 12, kTypeTxt = 16, kTypeAaaa = 28, kTypeSrv = 33 };
enum : uint16_t { kClassIn = 0x0001, kUnicastResponse = 0x8000 };

enum class Section { Answer, Authority, Additional };

// Builds a query with one question into buf: transaction id, flags 0, the
// name as labels (a final "." ignored), type and class IN, with the
// unicast-response bit unless the socket is bound to port 5353. The size, or
// -EINVAL when the name does not fit.
long BuildQuery(uint8_t *buf, size_t size, const char *name, uint16_t type, bool unicast_response,
                uint16_t id = 0);

// Reads a possibly compressed name at *offset into out ("a.b.c.", at most
// kMaxName bytes) and moves *offset past the name as stored. false when the
// name runs past the message, jumps too often or has too many labels.
bool ReadName(const uint8_t *msg, size_t size, size_t *offset, std::string *out);

struct Record {
  Section section;
  std::string name; // owner name, with its final "."
  uint16_t type;
  uint16_t rclass;
  uint32_t ttl;
  const uint8_t *data; // inside the message
  uint16_t length;
};

// Walks the answer, authority and additional records of a message, in that
// order. Messages with more than max_questions questions, or a broken header,
// are refused (false). Reading stops at the first record whose name, header or
// data runs past the message.
bool ForEachRecord(const uint8_t *msg, size_t size, unsigned max_questions,
                   const std::function<void(const Record &)> &fn);

// SRV data: priority, weight, port, target name (with compression).
struct Srv {
  uint16_t priority = 0, weight = 0, port = 0;
  std::string target;
};
bool ParseSrv(const uint8_t *msg, size_t size, const Record &rec, Srv *out);

struct ClientSocket {
  int fd = -1;
  int family = AF_INET;
  uint16_t port = 0; // bound port
  unsigned ifindex = 0;
  std::string local; // numeric local address
};

// Opens up to kMaxSockets UDP sockets, one per usable address of the adapters
// that are up (IPv4 other than 127.0.0.1; IPv6 other than ::1 and
// ::ffff:127.0.0.1; no Teredo tunnels): bound to the wildcard address and
// `port` (address reuse), member of 224.0.0.251 or ff02::fb on that interface,
// sending through it with hop limit 1 and loop on, non-blocking.
std::vector<ClientSocket> OpenClientSockets(uint16_t port);
void CloseClientSockets(std::vector<ClientSocket> *sockets);

// Sends one query for name/type to the group of the socket's family. 0 or -errno.
int SendQuery(const ClientSocket &sock, const char *name, uint16_t type);

} // namespace mdns
