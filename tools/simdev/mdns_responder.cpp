/*
 * Answers mDNS queries for the "_iio._tcp.local" PTR name with one prebuilt reply message.
 * MakeMdnsReply assembles the reply once through the big-endian Writer, using name-compression
 * pointers to offsets recorded while writing; the constructor stores it in reply_. Start opens one
 * socket on the wildcard address that joins the mDNS group on the loopback address, and one
 * sending socket bound to that address on port 5353, then starts Run on a thread. Run parses each
 * datagram's first question, counts matching queries and sends reply_ back by unicast, and in the
 * flood variant resends it to the last querier. Stop sets the shared atomic flag, joins the thread
 * and closes both sockets.
 */
#include "tools/simdev/mdns_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>

namespace simdev {

namespace {

constexpr uint16_t kMdnsPort = 5353;

struct Writer {
  std::vector<uint8_t> b;
  // Appends big-endian values, as DNS wire format requires: u16(0x8400) appends 0x84 then 0x00.
  void u8(unsigned v) { b.push_back(static_cast<uint8_t>(v)); }
  void u16(unsigned v) {
    u8(v >> 8);
    u8(v & 0xff);
  }
  void u32(uint32_t v) {
    u16(v >> 16);
    u16(v & 0xffff);
  }
  // Writes a length byte followed by the bytes of one label; the dots between labels are implied
  // by the successive labels.
  void label(const std::string &s) {
    u8(static_cast<unsigned>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
  }
  // Writes a compression pointer: the top two bits set and a 14-bit offset from the message start.
  // Offset 12, just after the header, gives 0xC00C.
  void pointer(size_t offset) { u16(0xC000 | static_cast<unsigned>(offset)); }
  // Type, class, TTL and a data length to fill in; returns where the data starts.
  size_t head(unsigned type, unsigned rclass) {
    u16(type);
    u16(rclass);
    // Every record has a 120-second TTL.
    u32(120);
    u16(0);
    return b.size();
  }
  // Patches the two-byte data length that head left at data-2 and data-1. The TXT data "a=1" and
  // "b=" takes 4 + 3 = 7 bytes.
  void finish(size_t data) {
    const size_t len = b.size() - data;
    b[data - 2] = static_cast<uint8_t>(len >> 8);
    b[data - 1] = static_cast<uint8_t>(len);
  }
};

std::string Lower(std::string s) {
  for (auto &c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The first question's name, uncompressed labels only, lower case, no final ".".
bool QuestionName(const uint8_t *msg, size_t n, std::string *name, uint16_t *type) {
  // Refuses messages shorter than the 12-byte header, responses (QR bit set in byte 2) and
  // messages with a question count of zero.
  if (n < 12 || (msg[2] & 0x80) || ((msg[4] << 8) | msg[5]) < 1)
    return false;
  size_t pos = 12;
  name->clear();
  while (pos < n && msg[pos] != 0) {
    // A compression pointer's first byte is 0xC0 or more, so the length check turns it down
    // together with over-long labels. The bound also keeps at least one byte after the label for
    // the next length or the terminating zero.
    const size_t len = msg[pos];
    if (len > 63 || pos + 1 + len >= n)
      return false;
    if (!name->empty())
      name->push_back('.');
    name->append(reinterpret_cast<const char *>(msg + pos + 1), len);
    pos += 1 + len;
  }
  // After the terminating zero byte there must be a two-byte type and a two-byte class; the type
  // is read from the two bytes after that zero.
  if (pos + 5 > n)
    return false;
  *type = static_cast<uint16_t>((msg[pos + 1] << 8) | msg[pos + 2]);
  *name = Lower(*name);
  return true;
}

} // namespace

// Builds the whole answer: a header, optional questions, a PTR answer, then SRV, TXT and A records
// in the additional section. Each record's name is a pointer to an offset noted earlier in this
// same buffer.
std::vector<uint8_t> MakeMdnsReply(const MdnsResponderConfig &c) {
  const bool two_questions = c.variant == MdnsVariant::TwoQuestions;
  Writer w;
  w.u16(0);
  // 0x8400 marks a response with the authoritative-answer bit; the message id is zero, as mDNS
  // uses.
  w.u16(0x8400);
  // Counts in order: questions, answers (the PTR), authority records (none), additional records
  // (SRV, TXT and A).
  w.u16(two_questions ? 2 : 0);
  w.u16(1); // PTR
  w.u16(0);
  w.u16(3); // SRV, TXT, A
  if (two_questions) {
    for (int i = 0; i < 2; ++i) {
      w.label("_iio");
      w.label("_tcp");
      w.label("local");
      w.u8(0);
      w.u16(12);
      w.u16(1);
    }
  }
  // With no questions this offset is 12, and "local" starts 10 bytes later, after the "_iio" and
  // "_tcp" labels. Both offsets are reused as pointer targets below.
  const size_t service = w.b.size(); // "_iio._tcp.local"
  w.label("_iio");
  w.label("_tcp");
  const size_t local = w.b.size();
  w.label("local");
  w.u8(0);
  // Type 12 is PTR and class 1 is IN. The PTR answer is not marked cache-flush.
  size_t data = w.head(12, 1);
  const size_t instance = w.b.size();
  const std::string id = c.model + "-" + c.machine_id;
  w.label(c.variant == MdnsVariant::BadInstance ? "iiod on printer-" + c.machine_id
                                                : "iiod on " + id);
  w.pointer(service);
  w.finish(data);

  // SRV
  if (c.variant == MdnsVariant::PointerLoop)
    w.pointer(w.b.size());
  else
    w.pointer(instance);
  // Type 33 is SRV. Class 0x8001 is IN with the mDNS cache-flush bit set. The data is priority 0,
  // weight 0, the port, then the target "<host>" followed by a pointer to "local".
  data = w.head(33, 0x8001);
  w.u16(0);
  w.u16(0);
  w.u16(c.port);
  const size_t target = w.b.size();
  w.label(c.host);
  w.pointer(local);
  w.finish(data);
  if (c.variant == MdnsVariant::Truncated) {
    // Keeps only the first three bytes of the SRV data, the priority and half the weight, while
    // the header still promises three additional records.
    w.b.resize(data + 3); // inside the SRV data
    return w.b;
  }

  // TXT
  w.pointer(instance);
  // Type 16 is TXT; each label call writes one length-prefixed string.
  data = w.head(16, 0x8001);
  if (c.variant == MdnsVariant::TxtWithoutEquals) {
    w.label("hello");
    w.label("world");
  } else {
    w.label("a=1");
    w.label("b=");
  }
  w.finish(data);

  // A
  w.pointer(target);
  // The A record's owner is a pointer to the SRV target name. Its four data bytes are the
  // configured address in network order; if inet_pton fails they stay zero.
  data = w.head(1, 0x8001);
  in_addr a{};
  inet_pton(AF_INET, c.address.c_str(), &a);
  const auto *p = reinterpret_cast<const uint8_t *>(&a);
  w.b.insert(w.b.end(), p, p + 4);
  w.finish(data);
  return w.b;
}

// Matches names exactly and case-sensitively, and leaves *out untouched when nothing matches.
bool MdnsVariantFromName(const std::string &name, MdnsVariant *out) {
  static const std::pair<const char *, MdnsVariant> names[] = {
      {"normal", MdnsVariant::Normal},
      {"bad-instance", MdnsVariant::BadInstance},
      {"pointer-loop", MdnsVariant::PointerLoop},
      {"truncated", MdnsVariant::Truncated},
      {"two-questions", MdnsVariant::TwoQuestions},
      {"txt-without-equals", MdnsVariant::TxtWithoutEquals},
      {"flood", MdnsVariant::Flood},
  };
  for (const auto &[n, v] : names) {
    if (name == n) {
      *out = v;
      return true;
    }
  }
  return false;
}

MdnsResponder::MdnsResponder(MdnsResponderConfig config)
    : config_(std::move(config)), reply_(MakeMdnsReply(config_)) {}

// When Start was never called, the thread is not joinable and both descriptors are -1, so Stop
// closes nothing.
MdnsResponder::~MdnsResponder() { Stop(); }

int MdnsResponder::Start() {
  // A second Start while running returns -EALREADY.
  if (rx_ >= 0)
    return -EALREADY;
  in_addr iface{};
  if (inet_pton(AF_INET, config_.address.c_str(), &iface) != 1 ||
      (ntohl(iface.s_addr) >> 24) != 127)
    return -EADDRNOTAVAIL;
  // errno is saved before the close calls, which may change it. Both sockets are reset to -1 so
  // that a later Start can run again.
  auto fail = [this] {
    const int err = errno;
    if (rx_ >= 0)
      close(rx_);
    if (tx_ >= 0)
      close(tx_);
    rx_ = tx_ = -1;
    return -err;
  };
  const int one = 1;
  rx_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (rx_ < 0)
    return fail();
  // Address and port reuse let this socket share UDP 5353 with other mDNS listeners in the same
  // namespace.
  setsockopt(rx_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(rx_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(kMdnsPort);
  // The receiving socket is bound to any address, which the zeroed sockaddr gives, so it receives
  // group traffic sent to 224.0.0.251.
  if (bind(rx_, reinterpret_cast<sockaddr *>(&any), sizeof any) < 0)
    return fail();
  ip_mreq mreq{};
  inet_pton(AF_INET, "224.0.0.251", &mreq.imr_multiaddr);
  mreq.imr_interface = iface;
  if (setsockopt(rx_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) < 0)
    return fail();
  tx_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (tx_ < 0)
    return fail();
  setsockopt(tx_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(tx_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(kMdnsPort);
  local.sin_addr = iface;
  // The sending socket is bound to the device address on 5353, so replies come from that address
  // and port.
  if (bind(tx_, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0)
    return fail();
  // stop_ is cleared before the thread starts, so a responder can be started again after Stop.
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
  return 0;
}

void MdnsResponder::Stop() {
  stop_ = true;
  if (thread_.joinable())
    thread_.join();
  if (rx_ >= 0)
    close(rx_);
  if (tx_ >= 0)
    close(tx_);
  rx_ = tx_ = -1;
}

void MdnsResponder::Run() {
  uint8_t msg[2048];
  sockaddr_in querier{};
  bool have_querier = false;
  auto next_flood = std::chrono::steady_clock::now();
  while (!stop_) {
    pollfd p{rx_, POLLIN, 0};
    // The 20 ms timeout lets the loop notice stop_ and flood deadlines without a query arriving.
    const int rc = poll(&p, 1, 20);
    // The flood variant begins only after the first matching query and then resends every 100 ms.
    // This check runs on every pass whether or not poll saw data.
    if (config_.variant == MdnsVariant::Flood && have_querier &&
        std::chrono::steady_clock::now() >= next_flood) {
      sendto(tx_, reply_.data(), reply_.size(), MSG_NOSIGNAL,
             reinterpret_cast<sockaddr *>(&querier), sizeof querier);
      next_flood = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    }
    if (rc <= 0)
      continue;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n =
        recvfrom(rx_, msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
    std::string name;
    uint16_t type = 0;
    if (n <= 0 || !QuestionName(msg, static_cast<size_t>(n), &name, &type))
      continue;
    // Only type 12 (PTR) and 255 (ANY) for the exact lower-cased service name get an answer.
    // Queries for other names or types are dropped without counting.
    if (name != "_iio._tcp.local" || (type != 12 && type != 255))
      continue;
    ++queries_;
    querier = from;
    have_querier = true;
    sendto(tx_, reply_.data(), reply_.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&from),
           sizeof from);
  }
}

} // namespace simdev
