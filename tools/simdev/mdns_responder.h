// mDNS responder of the simulated device, for discovery tests inside a
// private network namespace: it joins 224.0.0.251 on the loopback and
// answers PTR queries for "_iio._tcp.local" by unicast to the querier, sent
// from the device's own address and port 5353, with PTR, SRV, TXT and A
// records (or one of the hostile variants).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace simdev {

enum class MdnsVariant {
  Normal,
  BadInstance,      // instance name without "qm<digits>-<32 hex>"
  PointerLoop,      // the SRV owner name points at itself
  Truncated,        // the message ends inside the SRV record
  TwoQuestions,     // the reply carries two questions
  TxtWithoutEquals, // TXT strings without "="
  Flood,            // the normal reply again every 100 ms to the last querier
};

struct MdnsResponderConfig {
  std::string address = "127.0.0.1"; // own loopback address: joins there, sends from there
  std::string model = "qm1234";
  std::string machine_id = "0123456789abcdef0123456789abcdef";
  std::string host = "qmdev"; // SRV target "<host>.local"
  uint16_t port = 30431;      // SRV port
  MdnsVariant variant = MdnsVariant::Normal;
};

// The reply message for a configuration.
std::vector<uint8_t> MakeMdnsReply(const MdnsResponderConfig &config);
// "normal", "bad-instance", "pointer-loop", "truncated", "two-questions",
// "txt-without-equals", "flood"; false for another name.
bool MdnsVariantFromName(const std::string &name, MdnsVariant *out);

class MdnsResponder {
public:
  explicit MdnsResponder(MdnsResponderConfig config);
  ~MdnsResponder();
  MdnsResponder(const MdnsResponder &) = delete;
  MdnsResponder &operator=(const MdnsResponder &) = delete;

  // Binds and starts answering: 0 or -errno. Only loopback addresses.
  int Start();
  void Stop();
  int queries() const { return queries_; }

private:
  void Run();

  MdnsResponderConfig config_;
  std::vector<uint8_t> reply_;
  int rx_ = -1, tx_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

} // namespace simdev
