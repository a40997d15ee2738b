// DNS-SD search, mDNS messages and the scan description. The search runs in
// a child process inside a private network namespace, so no multicast ever
// leaves it.
#include "iio/mdns.h"
#include "iio/network.h"
#include "network_fixture.h"
#include "tests/common/private_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace {

using qmtest::RunInPrivateNetwork;

// ---- message rules ----

TEST(NetworkMdns, QueryLayout) {
  // Builds a PTR question for the iiod service. The true flag sets the top bit of the question
  // class, which the false call below leaves clear.
  uint8_t buf[mdns::kMaxMessage];
  long n = mdns::BuildQuery(buf, sizeof buf, "_iio._tcp.local.", mdns::kTypePtr, true);
  const uint8_t want[] = {0, 0,   0,   0,   0,   1,   0, 0,   0,   0,    0,
                          0, 4,   '_', 'i', 'i', 'o', 4, '_', 't', 'c',  'p',
                          5, 'l', 'o', 'c', 'a', 'l', 0, 0,   12,  0x80, 1};
  ASSERT_EQ(n, static_cast<long>(sizeof want));
  EXPECT_EQ(memcmp(buf, want, sizeof want), 0);
  // Bound to 5353: plain IN; the final "." is optional.
  ASSERT_EQ(mdns::BuildQuery(buf, sizeof buf, "_iio._tcp.local", mdns::kTypePtr, false), n);
  EXPECT_EQ(buf[n - 2], 0);
  EXPECT_EQ(buf[n - 1], 1);
  // The query takes 33 bytes, so a 20-byte buffer is refused. An empty label between two dots is
  // refused as well.
  EXPECT_EQ(mdns::BuildQuery(buf, 20, "_iio._tcp.local", mdns::kTypePtr, false), -EINVAL);
  EXPECT_EQ(mdns::BuildQuery(buf, sizeof buf, "a..b", mdns::kTypePtr, false), -EINVAL);
}

// One ReadName input with its expected outcome, dotted name and final offset.
struct NameCase {
  const char *what;
  std::vector<uint8_t> msg; // the name is read at offset 12
  bool ok;
  std::string name;
  // For a compressed name this is the offset after the first pointer, not after the labels it
  // leads to; the "pointer" case ends at 18.
  size_t end; // offset after the stored name
};

// Twelve zero bytes stand in for the header, so names start at offset 12.
std::vector<uint8_t> Header() { return std::vector<uint8_t>(12, 0); }

std::vector<uint8_t> With(std::vector<uint8_t> v, std::initializer_list<uint8_t> more) {
  v.insert(v.end(), more);
  return v;
}

std::vector<uint8_t> PointerChain(int jumps) {
  // offset 12: a label "a" and a pointer to offset 16, then jumps pointers,
  // each to the next, the last to a final label "b" and the root.
  std::vector<uint8_t> v = With(Header(), {1, 'a', 0xC0, 16});
  // The pointer at offset 14 is the first jump, so the loop adds jumps − 1 more. With 16 jumps the
  // pointers sit at 14, 16, …, 44, and "b" starts at 46.
  for (int i = 0; i < jumps - 1; ++i) {
    // Each pointer aims at the two bytes right after itself. The offset's high bits go into the
    // low bits of the 0xC0 byte.
    uint16_t next = static_cast<uint16_t>(v.size() + 2);
    v.push_back(static_cast<uint8_t>(0xC0 | (next >> 8)));
    v.push_back(static_cast<uint8_t>(next));
  }
  return With(v, {1, 'b', 0});
}

TEST(NetworkMdns, NamesWithCompressionAndLimits) {
  std::vector<uint8_t> labels65 = Header();
  for (int i = 0; i < 65; ++i)
    labels65.insert(labels65.end(), {1, 'x'});
  labels65.push_back(0);
  std::vector<uint8_t> labels64 = Header();
  for (int i = 0; i < 64; ++i)
    labels64.insert(labels64.end(), {1, 'x'});
  labels64.push_back(0);
  // Five labels of 63 bytes plus their length bytes make 320 bytes of name.
  std::vector<uint8_t> long_name = Header(); // 5 labels of 63: more than 256 bytes
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'y');
  }
  long_name.push_back(0);

  // "plain" ends at 23: 12, plus 1 + 3 for "foo", plus 1 + 5 for "local", plus the root byte.
  const NameCase cases[] = {
      {"plain", With(Header(), {3, 'f', 'o', 'o', 5, 'l', 'o', 'c', 'a', 'l', 0}), true,
       "foo.local.", 23},
      {"root", With(Header(), {0}), true, ".", 13},
      {"pointer", With(Header(), {3, 'f', 'o', 'o', 0xC0, 18, 5, 'l', 'o', 'c', 'a', 'l', 0}), true,
       "foo.local.", 18},
      {"16 jumps", PointerChain(16), true, "a.b.", 16},
      {"17 jumps", PointerChain(17), false, "", 0},
      {"loop", With(Header(), {0xC0, 12}), false, "", 0},
      {"pointer past the end", With(Header(), {0xC0, 200}), false, "", 0},
      {"label past the end", With(Header(), {5, 'a', 'b'}), false, "", 0},
      {"no root", With(Header(), {1, 'a'}), false, "", 0},
      {"64 labels", labels64, true, std::string(64 * 2, 'x'), 12 + 64 * 2 + 1},
      {"65 labels", labels65, false, "", 0},
      {"longer than 256", long_name, false, "", 0},
  };
  for (const auto &c : cases) {
    size_t offset = 12;
    std::string name;
    EXPECT_EQ(mdns::ReadName(c.msg.data(), c.msg.size(), &offset, &name), c.ok) << c.what;
    if (!c.ok)
      continue;
    // The table's string for this case is not the expected text. The expected 64 × "x." is built
    // here instead.
    if (std::string(c.what) == "64 labels") {
      std::string want;
      for (int i = 0; i < 64; ++i)
        want += "x.";
      EXPECT_EQ(name, want);
    } else {
      EXPECT_EQ(name, c.name) << c.what;
    }
    // The offset is checked only for reads that succeeded.
    EXPECT_EQ(offset, c.end) << c.what;
  }
}

// A small DNS message writer for replies.
struct Writer {
  // Every multi-byte value is appended high byte first.
  std::vector<uint8_t> b;
  void u8(uint8_t v) { b.push_back(v); }
  void u16(uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  }
  // Writes each dot-separated part as a length byte and its text, then a zero byte. A trailing dot
  // adds no empty label, since the loop stops at the end of the string.
  void name(const std::string &n) {
    size_t p = 0;
    while (p < n.size()) {
      size_t dot = n.find('.', p);
      if (dot == std::string::npos)
        dot = n.size();
      u8(static_cast<uint8_t>(dot - p));
      b.insert(b.end(), n.begin() + static_cast<long>(p), n.begin() + static_cast<long>(dot));
      p = dot + 1;
    }
    u8(0);
  }
  // The authority count is always written as zero.
  void header(uint16_t questions, uint16_t answers, uint16_t additional) {
    u16(0x1234); // any transaction id
    // These flags have the top bit of byte 2 set, which Responder's Run treats as an answer and
    // ignores.
    u16(0x8400);
    u16(questions);
    u16(answers);
    u16(0);
    u16(additional);
  }
  // The data is a length placeholder, priority 0, weight 0, the port and the target. The length is
  // patched once the target's size is known: "qm100.local" takes 13 bytes, so the length is 6 + 13
  // = 19.
  void srv(const std::string &owner, const std::string &target, uint16_t port) {
    name(owner);
    u16(mdns::kTypeSrv);
    // The class has its top bit set, and it is read back unchanged as rclass.
    u16(0x8001);
    u32(120);
    size_t len_at = b.size();
    u16(0);
    u16(0);
    u16(0);
    u16(port);
    name(target);
    uint16_t len = static_cast<uint16_t>(b.size() - len_at - 2);
    b[len_at] = static_cast<uint8_t>(len >> 8);
    b[len_at + 1] = static_cast<uint8_t>(len);
  }
  // The four address bytes go in the order inet_pton stores them, network order.
  void a(const std::string &owner, const char *addr) {
    name(owner);
    u16(mdns::kTypeA);
    u16(1);
    u32(120);
    u16(4);
    in_addr in;
    inet_pton(AF_INET, addr, &in);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&in);
    b.insert(b.end(), p, p + 4);
  }
};

// The message holds one question, two SRV answers and one A record as additional data. Only the
// three records reach the callback.
TEST(NetworkMdns, RecordsAndTheirBounds) {
  Writer w;
  w.header(1, 2, 1);
  w.name("_iio._tcp.local");
  w.u16(mdns::kTypePtr);
  w.u16(1);
  w.srv("iiod on qm100-1._iio._tcp.local", "qm100.local", 30431);
  w.srv("iiod on qm100-2._iio._tcp.local", "qm200.local", 8000);
  w.a("qm100.local", "10.0.0.5");
  std::vector<mdns::Record> seen;
  std::vector<mdns::Srv> srvs;
  ASSERT_TRUE(mdns::ForEachRecord(w.b.data(), w.b.size(), 1, [&](const mdns::Record &r) {
    seen.push_back(r);
    mdns::Srv s;
    if (r.type == mdns::kTypeSrv && mdns::ParseSrv(w.b.data(), w.b.size(), r, &s))
      srvs.push_back(s);
  }));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].section, mdns::Section::Answer);
  EXPECT_EQ(seen[0].name, "iiod on qm100-1._iio._tcp.local.");
  EXPECT_EQ(seen[0].rclass, 0x8001);
  EXPECT_EQ(seen[2].section, mdns::Section::Additional);
  ASSERT_EQ(srvs.size(), 2u);
  EXPECT_EQ(srvs[0].target, "qm100.local.");
  EXPECT_EQ(srvs[1].port, 8000);

  // Two questions: refused. Data running past the end: reading stops there.
  std::vector<uint8_t> two = w.b;
  // Byte 5 is the low byte of the question count.
  two[5] = 2;
  EXPECT_FALSE(mdns::ForEachRecord(two.data(), two.size(), 1, [](const mdns::Record &) {}));
  // Cutting 3 bytes truncates the A record. The two SRV answers are still delivered, and the call
  // still succeeds.
  std::vector<uint8_t> cut(w.b.begin(), w.b.end() - 3);
  size_t count = 0;
  EXPECT_TRUE(
      mdns::ForEachRecord(cut.data(), cut.size(), 1, [&](const mdns::Record &) { ++count; }));
  EXPECT_EQ(count, 2u);
  // Five bytes cannot hold the 12-byte header, so the call fails.
  EXPECT_FALSE(mdns::ForEachRecord(w.b.data(), 5, 1, [](const mdns::Record &) {}));
}

// ---- scan description ----

struct DescriptionCase {
  const char *what;
  simdev::SimDeviceConfig config;
  // Each "@" is replaced with the server address before comparing.
  std::string want; // with "@" for the address text
};

// Replaces the context attributes of the default configuration.
simdev::SimDeviceConfig WithAttrs(std::vector<std::pair<std::string, std::string>> attrs) {
  auto cfg = simdev::MakeConfig();
  cfg.context_attrs = std::move(attrs);
  return cfg;
}

simdev::SimDeviceConfig NoDevices() {
  auto cfg = simdev::MakeConfig(simdev::Profile::NoParts);
  cfg.description = "empty box";
  return cfg;
}

// Makes reading MachineId on the first device fail with EIO. The expected text then keeps the
// device list but drops both Model and MachineId.
simdev::SimDeviceConfig AdcWithoutMachineId() {
  auto cfg = simdev::MakeConfig();
  auto &attrs = cfg.devices[0].attrs;
  for (auto &a : attrs)
    if (a.name == "MachineId")
      a.read_error = -EIO;
  return cfg;
}

// Model and serial give "addr (model), serial=S". Either one alone follows the address bare. With
// devices, their names come in parentheses; without devices, the configured description is used.
TEST(NetworkScanDescription, Formats) {
  const DescriptionCase cases[] = {
      {"model and serial", WithAttrs({{"hw_model", "X"}, {"hw_serial", "S1"}}), "@ (X), serial=S1"},
      {"model only", WithAttrs({{"hw_model", "X"}}), "@ X"},
      {"serial only", WithAttrs({{"hw_serial", "S1"}}), "@ S1"},
      {"devices", simdev::MakeConfig(),
       "@ (qm100_adc,qm100_dac) Model=qm100 MachineId=0123456789abcdef0123456789abcdef"},
      {"unreadable id", AdcWithoutMachineId(), "@ (qm100_adc,qm100_dac)"},
      {"no devices", NoDevices(), "@ empty box"},
  };
  for (const auto &c : cases) {
    // Each case starts its own simulated device; port 0 lets the system pick one.
    simdev::SimDevice sim(c.config);
    int port = sim.Start("127.0.0.1", 0);
    ASSERT_GT(port, 0);
    iio_context_info info;
    ASSERT_EQ(
        dnssd_fill_context_info(&info, "qm100.local", "127.0.0.1", static_cast<uint16_t>(port)), 0)
        << c.what;
    std::string want = c.want;
    for (size_t p; (p = want.find('@')) != std::string::npos;)
      want.replace(p, 1, "127.0.0.1");
    EXPECT_EQ(info.description.value_or("<none>"), want) << c.what;
    // The URI names the host, not the address, and carries the port because this one is not 30431.
    EXPECT_EQ(info.uri.value_or("<none>"), "ip:qm100.local:" + std::to_string(port)) << c.what;
  }
}

// Twelve device names of 34 characters each. The description is cut to exactly 254 characters and
// still ends with ")".
TEST(NetworkScanDescription, LongListIsCutAndDefaultPortLeftOut) {
  auto cfg = simdev::MakeConfig(simdev::Profile::NoParts);
  for (int i = 0; i < 12; ++i) {
    simdev::DeviceSpec d;
    d.id = "iio:device" + std::to_string(i);
    d.name = std::string(30, static_cast<char>('a' + i)) + "_adc";
    cfg.devices.push_back(d);
  }
  simdev::SimDevice sim(cfg);
  std::string addr = StartOnIiodPort(sim);
  ASSERT_FALSE(addr.empty());
  iio_context_info info;
  ASSERT_EQ(dnssd_fill_context_info(&info, "box.local", addr.c_str(), 30431), 0);
  ASSERT_TRUE(info.description);
  EXPECT_EQ(info.description->size(), 254u);
  EXPECT_EQ(info.description->back(), ')');
  EXPECT_EQ(info.description->rfind(addr + " (aaa", 0), 0u);
  // At port 30431 the URI leaves the port out.
  EXPECT_EQ(info.uri, "ip:box.local");

  // With the server stopped, filling the info fails with -ENOMEM.
  sim.Stop();
  EXPECT_EQ(dnssd_fill_context_info(&info, "box.local", addr.c_str(), 30431), -ENOMEM);
}

// ---- the search, in a private network namespace ----

// Answers PTR queries for the iiod service with one SRV answer per instance,
// sent to the group from `addr` and an ephemeral port.
class Responder {
public:
  struct Instance {
    std::string name;
    std::string target;
    uint16_t port;
  };
  // rx_ shares the mDNS port through address reuse and joins the group on addr. tx_ is bound to
  // addr on an ephemeral port and sends its multicast out of that interface. ok_ turns false at
  // the first checked step that fails, and the && skips the checked steps after it.
  Responder(const std::string &addr, std::vector<Instance> instances)
      : instances_(std::move(instances)) {
    in_addr iface;
    inet_pton(AF_INET, addr.c_str(), &iface);
    rx_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(rx_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(rx_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(mdns::kPort);
    ok_ = bind(rx_, reinterpret_cast<sockaddr *>(&any), sizeof any) == 0;
    ip_mreq mreq{};
    inet_pton(AF_INET, "224.0.0.251", &mreq.imr_multiaddr);
    mreq.imr_interface = iface;
    ok_ = ok_ && setsockopt(rx_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0;
    tx_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = iface;
    ok_ = ok_ && bind(tx_, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0;
    ok_ = ok_ && setsockopt(tx_, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface) == 0;
    // The thread starts last, after every member it reads is set, whatever ok_ says.
    thread_ = std::thread([this] { Run(); });
  }
  // Run checks stop_ at least every 50 ms, so the join returns soon. The sockets close only after
  // the thread has stopped using them.
  ~Responder() {
    stop_ = true;
    thread_.join();
    close(rx_);
    close(tx_);
  }
  bool ok() const { return ok_; }
  int queries() const { return queries_; }
  uint16_t last_class() const { return last_class_; }

private:
  // Skips messages shorter than a header, messages with the top bit of byte 2 set (answers), and
  // messages whose question count's low byte is not 1.
  void Run() {
    uint8_t msg[mdns::kMaxMessage];
    while (!stop_) {
      pollfd p{rx_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0)
        continue;
      ssize_t n = recv(rx_, msg, sizeof msg, 0);
      if (n < 12 || (msg[2] & 0x80) || msg[5] != 1)
        continue; // answers, or not one question
      size_t off = 12;
      std::string qname;
      // After the name there must be 4 bytes for type and class, and the name must be the iiod
      // service.
      if (!mdns::ReadName(msg, static_cast<size_t>(n), &off, &qname) ||
          off + 4 > static_cast<size_t>(n) || qname != "_iio._tcp.local.")
        continue;
      // Kept so a test can see which class the search used.
      last_class_ = static_cast<uint16_t>((msg[off + 2] << 8) | msg[off + 3]);
      ++queries_;
      Writer w;
      // The reply carries no question and one SRV answer per instance, sent to the group from tx_.
      w.header(0, static_cast<uint16_t>(instances_.size()), 0);
      for (const auto &i : instances_)
        w.srv(i.name + "._iio._tcp.local", i.target, i.port);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(mdns::kPort);
      inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
      sendto(tx_, w.b.data(), w.b.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to),
             sizeof to);
    }
  }

  std::vector<Instance> instances_;
  int rx_ = -1, tx_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  // These are atomic because Run writes them while the test thread reads them.
  std::atomic<int> queries_{0};
  std::atomic<uint16_t> last_class_{0};
  std::thread thread_;
};

// Appends the file, line and condition text to a std::string named failures, which must be in
// scope. The bodies below return that string.
#define CHECK(cond)                                                                                \
  do {                                                                                             \
    if (!(cond))                                                                                   \
      failures += std::string(__FILE__ ":") + std::to_string(__LINE__) + ": " #cond "\n";          \
  } while (0)

// Both addresses are given to RunInPrivateNetwork; the simulated device and the responder both use
// kServer.
const char kLocal[] = "127.1.2.3";  // the searching side
const char kServer[] = "127.1.2.4"; // the device and its responder

// dnssd_find_hosts must send a query that reaches the responder and return exactly one host: the
// responder's SRV target and port, with the address it answered from.
TEST(NetworkDnssd, SearchFindsTheResponderInAPrivateNamespace) {
  RunInPrivateNetwork({kLocal, kServer}, [] {
    std::string failures;
    simdev::SimDevice sim;
    CHECK(sim.Start(kServer, 30431) == 30431);
    Responder responder(kServer, {{"iiod on qm100-0123", "qm100.local", 30431}});
    CHECK(responder.ok());
    std::vector<dnssd_host> hosts;
    CHECK(dnssd_find_hosts(&hosts) == 0);
    CHECK(responder.queries() >= 1);
    CHECK(responder.last_class() == 0x0001); // sent from port 5353
    CHECK(hosts.size() == 1);
    if (hosts.size() == 1) {
      // The reply came from another port than 5353; the address stays bare.
      CHECK(hosts[0].addr_str == kServer);
      CHECK(hosts[0].hostname == "qm100.local");
      CHECK(hosts[0].port == 30431);
      CHECK(!hosts[0].is_ipv6);
    }
    return failures;
  });
}

TEST(NetworkDnssd, ScanSkipsAServerThatCannotBeOpened) {
  RunInPrivateNetwork({kLocal, kServer}, [] {
    std::string failures;
    simdev::SimDevice sim;
    CHECK(sim.Start(kServer, 30431) == 30431);
    // This server accepts connections, then closes on every command, so opening it fails and the
    // scan lists only the working server.
    simdev::SimDevice broken; // accepts, then drops every command
    int broken_port = broken.Start(kServer, 0);
    CHECK(broken_port > 0);
    simdev::Faults f;
    f.on_command = simdev::Drop::Close;
    broken.SetFaults(f);
    Responder responder(kServer,
                        {{"iiod on qm100-0123", "qm100.local", 30431},
                         {"iiod on broken", "broken.local", static_cast<uint16_t>(broken_port)}});
    CHECK(responder.ok());
    iio_scan_context *scan = iio_create_scan_context("ip", 0);
    iio_context_info **list = nullptr;
    ssize_t n = iio_scan_context_get_info_list(scan, &list);
    CHECK(n == 1);
    if (n == 1) {
      // The URI has no port, because 30431 is left out.
      CHECK(std::string(iio_context_info_get_uri(list[0])) == "ip:qm100.local");
      CHECK(std::string(iio_context_info_get_description(list[0])) ==
            std::string(kServer) +
                " (qm100_adc,qm100_dac) Model=qm100 MachineId=0123456789abcdef0123456789abcdef");
    }
    // The list and the scan context are freed before the body returns its result.
    iio_context_info_list_free(list);
    iio_scan_context_destroy(scan);
    return failures;
  });
}

// "ip:" with no host starts the search. The context's "uri" attribute then holds the found
// address, not the host name.
TEST(NetworkDnssd, EmptyHostDiscoversTheServer) {
  RunInPrivateNetwork({kLocal, kServer}, [] {
    std::string failures;
    simdev::SimDevice sim;
    CHECK(sim.Start(kServer, 30431) == 30431);
    Responder responder(kServer, {{"iiod on qm100-0123", "qm100.local", 30431}});
    iio_context *ctx = iio_create_context_from_uri("ip:");
    CHECK(ctx != nullptr);
    if (ctx) {
      CHECK(std::string(iio_context_get_attr_value(ctx, "uri")) == std::string("ip:") + kServer);
      CHECK(std::string(iio_context_get_attr_value(ctx, "ip,ip-addr")) == kServer);
      iio_context_destroy(ctx);
    }
    return failures;
  });
}

// With only kLocal and no responder, the scan returns -ENXIO and creating "ip:" sets errno to
// ENOENT.
TEST(NetworkDnssd, NobodyAnswers) {
  RunInPrivateNetwork({kLocal}, [] {
    std::string failures;
    iio_scan_result scan;
    CHECK(dnssd_context_scan(&scan) == -ENXIO);
    // errno is cleared so the check below sees the value set by the failing call.
    errno = 0;
    CHECK(iio_create_context_from_uri("ip:") == nullptr);
    CHECK(errno == ENOENT);
    return failures;
  });
}

} // namespace
