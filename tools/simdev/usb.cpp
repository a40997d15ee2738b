// USB transport of the simulated device: descriptors, the vendor requests
// that open and close pipes, and the packet framing of bulk transfers. Each
// open pipe is a framed socketpair connection of the command engine.
#include "tools/simdev/usb.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace simdev {

namespace {

// Standard USB bmRequestType values: 0x41 is a vendor request, host to device, addressed to an
// interface; 0x80 is a standard request, device to host, addressed to the device.
constexpr uint8_t kVendorOut = 0x41;
constexpr uint8_t kStandardIn = 0x80;
constexpr uint8_t kGetDescriptor = 6;
// Each message from the engine starts with two 32-bit words in host byte order: the payload
// length, then a flag that is non-zero for a reply line.
constexpr size_t kHeader = 8;

// Little-endian, as USB descriptors require. For example, 0x0210 appends the bytes 0x10 and 0x02.
void Put16(std::string &s, uint16_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>(v >> 8);
}

// One framed message from the engine. When line is set, its last packet must be short, and
// zero-length if its size is a multiple of max_packet.
struct Message {
  std::string data;
  bool line = false;
};

// A pending bulk IN transfer. got collects the bytes received so far, and len caps how many it may
// take.
struct InRequest {
  int64_t id = 0;
  size_t len = 0;
  std::string got;
  UsbDevice::InDone done;
};

// msgs is a queue that Serve consumes from the front. gen lets the pump tell whether a pipe it
// polled has been reopened since.
struct Pipe {
  int fd = -1;        // our end of the engine connection (non-blocking)
  uint64_t gen = 0;   // bumped on every open
  bool ended = false; // the engine closed its end
  std::string rx;     // bytes read, not yet a whole message
  std::deque<Message> msgs;
  size_t pos = 0; // sent part of msgs.front()
  std::deque<InRequest> reqs;
};

using Completion = std::pair<UsbDevice::InDone, std::pair<int, std::string>>;

} // namespace

// Lock order is io_mu before mu wherever both are taken. Only the pump thread calls completions,
// except in the destructor.
struct UsbDevice::Impl {
  SimDevice &sim;
  const UsbDeviceConfig &cfg;
  unsigned pipes_count = 0;
  uint8_t served = 0;

  mutable std::mutex mu; // pipe state
  std::mutex io_mu;      // held while writing to a pipe or opening / closing one
  std::vector<Pipe> pipes;
  bool gone = false;
  bool stopping = false;
  int64_t next_id = 1;
  // Every vendor request as {request, value}, logged before it is checked, so rejected ones appear
  // too.
  std::vector<std::pair<int, int>> vendor;
  std::vector<Completion> later; // ended elsewhere, delivered by the pump
  // An eventfd. Writing it wakes the pump's poll so it rebuilds its fd set and runs Serve again.
  int wake = -1;
  std::thread pump;

  Impl(SimDevice &s, const UsbDeviceConfig &c) : sim(s), cfg(c) {}

  // Adds 1 to the eventfd counter. The pump reads the counter back to zero, and a failed write is
  // ignored.
  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake, &one, sizeof one);
  }

  // Ends every queued IN transfer of pipe p (mu held).
  static void FailAll(Pipe &p, int status, std::vector<Completion> &out) {
    for (auto &r : p.reqs)
      out.push_back({std::move(r.done), {status, std::move(r.got)}});
    p.reqs.clear();
  }

  // Closes pipe k: its connection ends, queued transfers fail (io_mu and mu held).
  void CloseLocked(unsigned k, std::vector<Completion> &out) {
    // ended and the buffers are reset so a later open starts with no stale data. gen is left alone
    // because OpenLocked bumps it.
    Pipe &p = pipes[k];
    if (p.fd >= 0)
      ::close(p.fd);
    p.fd = -1;
    p.ended = false;
    p.rx.clear();
    p.msgs.clear();
    p.pos = 0;
    FailAll(p, -EPIPE, out);
  }

  // Any existing connection is closed first, so opening an open pipe restarts it. The engine gets
  // sv[1], and this side keeps the non-blocking sv[0].
  int OpenLocked(unsigned k, std::vector<Completion> &out) {
    CloseLocked(k, out);
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0)
      return -errno;
    const int flags = ::fcntl(sv[0], F_GETFL);
    ::fcntl(sv[0], F_SETFL, flags | O_NONBLOCK);
    if (!sim.ServeFramedStream(sv[1])) {
      ::close(sv[0]);
      return -EPIPE;
    }
    pipes[k].fd = sv[0];
    // Readiness that the pump gathered for the previous fd is now ignored, because the generation
    // no longer matches.
    pipes[k].gen++;
    return 0;
  }

  // Hands completions to the pump (mu not held).
  void Later(std::vector<Completion> &out) {
    if (out.empty())
      return;
    {
      std::lock_guard lk(mu);
      for (auto &c : out)
        later.push_back(std::move(c));
    }
    out.clear();
    Wake();
  }

  // Called with no lock held, so a callback may call SubmitIn or CancelIn without deadlocking on
  // mu.
  static void Deliver(std::vector<Completion> &out) {
    for (auto &c : out)
      c.first(c.second.first, std::move(c.second.second));
    out.clear();
  }

  // Splits what was read into messages (mu held).
  static void Parse(Pipe &p) {
    // Example: rx holds header {5, 1} followed by "hello", giving one line message "hello". If
    // only 3 of the 5 payload bytes have arrived, the loop stops and the partial frame stays in
    // rx.
    size_t at = 0;
    while (p.rx.size() - at >= kHeader) {
      uint32_t h[2];
      std::memcpy(h, p.rx.data() + at, sizeof h);
      if (p.rx.size() - at - kHeader < h[0])
        break;
      p.msgs.push_back({p.rx.substr(at + kHeader, h[0]), h[1] != 0});
      at += kHeader + h[0];
    }
    p.rx.erase(0, at);
  }

  // Fills the queued IN transfers from the messages, packet by packet (mu held).
  void Serve(Pipe &p, std::vector<Completion> &out) const {
    // Each inner pass takes one packet of up to max_packet bytes from the front message. Example
    // with 512-byte packets: a 1024-byte line gives two full packets, then a zero-length packet
    // that pops the message and ends the transfer.
    const size_t packet = cfg.max_packet;
    while (!p.reqs.empty()) {
      InRequest &r = p.reqs.front();
      bool done = false;
      int status = 0;
      while (!done && !p.msgs.empty()) {
        Message &m = p.msgs.front();
        const size_t chunk = std::min(m.data.size() - p.pos, packet);
        // A packet that does not fit is still consumed, because pos advances. The transfer then
        // ends with -EOVERFLOW and the bytes it already had. A zero-length packet never overflows.
        const bool overflow = r.got.size() + chunk > r.len;
        if (!overflow)
          r.got.append(m.data, p.pos, chunk);
        p.pos += chunk;
        const bool short_packet = chunk < packet;
        // A line that fills its last packet is followed by a zero-length one.
        if (p.pos == m.data.size() && (short_packet || !m.line)) {
          p.msgs.pop_front();
          p.pos = 0;
        }
        if (overflow) {
          status = -EOVERFLOW;
          done = true;
        } else {
          // A short packet, including a zero-length one, or a transfer that is full ends it.
          // Otherwise the transfer keeps taking packets, possibly from the next message.
          done = short_packet || r.got.size() == r.len;
        }
      }
      // Out of data: wait for more unless the engine has ended, in which case fail with -EPIPE and
      // whatever part was received. Later requests on this pipe wait behind this one.
      if (!done) {
        if (!p.ended)
          return;
        status = -EPIPE;
      }
      out.push_back({std::move(r.done), {status, std::move(r.got)}});
      p.reqs.pop_front();
    }
  }

  // The fd set and generations are snapshotted under mu, poll runs unlocked so other calls
  // proceed, and the results are applied under mu again. fds[i + 1] corresponds to which[i],
  // because fds[0] is the eventfd.
  void PumpLoop() {
    std::vector<Completion> out;
    while (true) {
      std::vector<pollfd> fds{{wake, POLLIN, 0}};
      std::vector<std::pair<unsigned, uint64_t>> which;
      {
        std::lock_guard lk(mu);
        if (stopping)
          return;
        for (unsigned k = 0; k < pipes.size(); ++k) {
          if (pipes[k].fd >= 0 && !pipes[k].ended) {
            fds.push_back({pipes[k].fd, POLLIN, 0});
            which.push_back({k, pipes[k].gen});
          }
        }
      }
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
        return;
      if (fds[0].revents) {
        uint64_t v;
        [[maybe_unused]] ssize_t r = ::read(wake, &v, sizeof v);
      }
      {
        std::lock_guard lk(mu);
        if (stopping)
          return;
        for (size_t i = 0; i < which.size(); ++i) {
          Pipe &p = pipes[which[i].first];
          // Skipped if there was no event, or if the pipe was closed or reopened since the
          // snapshot.
          if (!fds[i + 1].revents || p.gen != which[i].second || p.fd < 0)
            continue;
          char buf[65536];
          // Drains the socket until EAGAIN. End of stream or a real error marks the pipe ended,
          // which drops it from polling and lets Serve fail waiting transfers.
          while (true) {
            ssize_t n = ::read(p.fd, buf, sizeof buf);
            if (n > 0) {
              p.rx.append(buf, static_cast<size_t>(n));
              continue;
            }
            if (n < 0 && errno == EINTR)
              continue;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
              p.ended = true;
            break;
          }
          Parse(p);
        }
        for (auto &c : later)
          out.push_back(std::move(c));
        later.clear();
        // Every pipe is served on each round, not only those read, so transfers submitted after a
        // Wake are filled from messages already buffered.
        for (auto &p : pipes)
          Serve(p, out);
      }
      Deliver(out);
    }
  }

  // Endpoint address -> pipe number, or -1.
  int PipeOf(uint8_t endpoint, bool in) const {
    // Example with pipes_count 3: IN 0x82 maps to pipe 1, OUT 0x02 maps to pipe 1, and 0x80 or
    // 0x84 map to -1.
    const unsigned n = endpoint & 0x0f;
    if (((endpoint & 0x80) != 0) != in || n == 0 || n > pipes_count)
      return -1;
    return static_cast<int>(n - 1);
  }
};

// Impl keeps a reference to cfg_, which is already initialized here. pipes_count stays 0 when no
// interface has the served number with alternate setting 0. The thread starts last, after pipes
// and wake exist.
UsbDevice::UsbDevice(SimDevice &sim, UsbDeviceConfig config) : cfg_(std::move(config)) {
  impl_ = std::make_unique<Impl>(sim, cfg_);
  Impl &m = *impl_;
  m.served = ServedInterface();
  for (const auto &i : cfg_.interfaces) {
    if (i.number == m.served && i.alt == 0) {
      m.pipes_count = i.pipes;
      break;
    }
  }
  m.pipes.resize(m.pipes_count);
  m.wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  m.pump = std::thread([&m] { m.PumpLoop(); });
}

// After the pump is joined, the remaining completions run on this thread. Each one, including
// those queued in later with another status, receives -ESHUTDOWN.
UsbDevice::~UsbDevice() {
  Impl &m = *impl_;
  std::vector<Completion> out;
  {
    std::lock_guard io(m.io_mu);
    std::lock_guard lk(m.mu);
    m.stopping = true;
    for (unsigned k = 0; k < m.pipes.size(); ++k)
      m.CloseLocked(k, out);
  }
  m.Wake();
  m.pump.join();
  ::close(m.wake);
  for (auto &c : m.later)
    out.push_back(std::move(c));
  for (auto &c : out)
    c.first(-ESHUTDOWN, std::move(c.second.second));
}

uint8_t UsbDevice::ServedInterface() const {
  for (const auto &i : cfg_.interfaces) {
    if (i.name == "QM_DAQ" && i.alt == 0)
      return i.number;
  }
  return cfg_.interfaces.empty() ? 0 : cfg_.interfaces.front().number;
}

// Device class 0 defers to the interfaces, and bMaxPacketSize0 is 64. String indices 1 to 3 become
// 0 only for an explicitly empty string, so a nullopt product name or serial still points to index
// 2 or 3.
std::string UsbDevice::DeviceDescriptor() const {
  std::string d;
  d += static_cast<char>(18);
  d += static_cast<char>(1);
  Put16(d, cfg_.bcd_usb);
  d.append(3, '\0'); // class, subclass, protocol: per interface
  d += static_cast<char>(64);
  Put16(d, cfg_.vendor);
  Put16(d, cfg_.product);
  Put16(d, cfg_.bcd_device);
  d += static_cast<char>(cfg_.manufacturer.empty() ? 0 : 1);
  d += static_cast<char>(cfg_.product_name && cfg_.product_name->empty() ? 0 : 2);
  d += static_cast<char>(cfg_.serial && cfg_.serial->empty() ? 0 : 3);
  d += static_cast<char>(1);
  return d;
}

// bNumInterfaces counts distinct interface numbers, so alternate settings of one interface are
// counted once. The interface string index is 4 + i, which matches StringDescriptor.
std::string UsbDevice::ConfigDescriptor() const {
  std::string body;
  std::vector<uint8_t> numbers;
  const uint8_t served = ServedInterface();
  for (size_t i = 0; i < cfg_.interfaces.size(); ++i) {
    const auto &s = cfg_.interfaces[i];
    if (std::find(numbers.begin(), numbers.end(), s.number) == numbers.end())
      numbers.push_back(s.number);
    const unsigned endpoints = 2 * s.pipes + (s.extra_in ? 1 : 0);
    body += static_cast<char>(9);
    body += static_cast<char>(4);
    body += static_cast<char>(s.number);
    body += static_cast<char>(s.alt);
    body += static_cast<char>(endpoints);
    body += static_cast<char>(0xff);
    body.append(2, '\0');
    body += static_cast<char>(s.name.empty() ? 0 : 4 + i);
    // The serving interface's pipes are endpoints 1..n; others come after.
    const unsigned base = s.number == served ? 1 : 8;
    for (unsigned e = 0; e < endpoints; ++e) {
      const unsigned n = base + e / 2;
      body += static_cast<char>(7);
      body += static_cast<char>(5);
      body += static_cast<char>(e % 2 == 0 ? 0x80 | n : n);
      body += static_cast<char>(2); // bulk
      Put16(body, cfg_.max_packet);
      body += '\0';
    }
  }
  std::string d;
  d += static_cast<char>(9);
  d += static_cast<char>(2);
  // wTotalLength covers the 9-byte configuration header plus every interface and endpoint
  // descriptor. 0x80 marks the device bus powered, and 50 units of 2 mA make 100 mA.
  Put16(d, static_cast<uint16_t>(9 + body.size()));
  d += static_cast<char>(numbers.size());
  d += static_cast<char>(1);
  d += '\0';
  d += static_cast<char>(0x80);
  d += static_cast<char>(50);
  return d + body;
}

// Index 0 returns the fixed language list. Indices 4 and up name the interfaces in list order.
std::optional<std::string> UsbDevice::StringDescriptor(uint8_t index) const {
  const SimDeviceConfig &sc = impl_->sim.config();
  std::string text;
  if (index == 0)
    return std::string("\x04\x03\x09\x04", 4);
  if (index == 1) {
    text = cfg_.manufacturer;
  } else if (index == 2) {
    text = cfg_.product_name.value_or(sc.model);
  } else if (index == 3) {
    text = cfg_.serial.value_or(sc.machine_id);
  } else if (index >= 4 && index - 4u < cfg_.interfaces.size()) {
    text = cfg_.interfaces[index - 4].name;
  }
  // An unknown index or an empty text gives nullopt, which Control answers as a stall.
  if (text.empty())
    return std::nullopt;
  // 126 characters keep bLength at most 2 + 2 * 126 = 254, so it fits in one byte. Each byte
  // becomes one UTF-16 code unit, so multi-byte UTF-8 text is not decoded.
  text.resize(std::min<size_t>(text.size(), 126));
  std::string d;
  d += static_cast<char>(2 + 2 * text.size());
  d += static_cast<char>(3);
  for (unsigned char c : text)
    Put16(d, c); // each byte one code unit
  return d;
}

int UsbDevice::Control(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                       uint16_t length, std::string *data_in) {
  Impl &m = *impl_;
  if (unplugged())
    return -ENODEV;
  // The descriptor type is in the high byte of value and the string index in the low byte. The
  // reply is cut to length, and data_in may be null.
  if (request_type == kStandardIn && request == kGetDescriptor) {
    std::optional<std::string> d;
    switch (value >> 8) {
    case 1:
      d = DeviceDescriptor();
      break;
    case 2:
      d = ConfigDescriptor();
      break;
    case 3:
      d = StringDescriptor(static_cast<uint8_t>(value & 0xff));
      break;
    default:
      break;
    }
    if (!d)
      return -EPIPE;
    if (data_in)
      *data_in = d->substr(0, length);
    return 0;
  }
  // Vendor requests are accepted only for the served interface. Request 0 resets only with value
  // 0, and an out-of-range pipe stalls.
  if (request_type != kVendorOut || index != m.served)
    return -EPIPE;
  std::vector<Completion> out;
  int ret = 0;
  {
    std::lock_guard io(m.io_mu);
    std::lock_guard lk(m.mu);
    m.vendor.push_back({request, value});
    if (request == 0 && value == 0) {
      for (unsigned k = 0; k < m.pipes.size(); ++k)
        m.CloseLocked(k, out);
    } else if ((request == 1 || request == 2) && value < m.pipes.size()) {
      if (request == 1)
        ret = m.OpenLocked(value, out);
      else
        m.CloseLocked(value, out);
    } else {
      ret = -EPIPE;
    }
  }
  // Wakes the pump so it polls opened fds or stops polling closed ones. Later then queues the
  // -EPIPE failures of transfers on closed pipes.
  m.Wake();
  m.Later(out);
  return ret;
}

// io_mu is held for the whole send, so concurrent writes do not interleave and the pipe cannot be
// closed mid-send. mu is released so the pump keeps draining replies meanwhile.
int UsbDevice::BulkOut(uint8_t endpoint, const void *data, size_t len) {
  Impl &m = *impl_;
  const int k = m.PipeOf(endpoint, false);
  if (k < 0)
    return -EPIPE;
  std::lock_guard io(m.io_mu);
  int fd;
  {
    std::lock_guard lk(m.mu);
    if (m.gone)
      return -ENODEV;
    fd = m.pipes[k].fd;
    if (fd < 0 || m.pipes[k].ended)
      return -EPIPE;
  }
  const char *p = static_cast<const char *>(data);
  size_t left = len;
  while (left > 0) {
    ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    // A full socket is retried after waiting up to 100 ms for room. The unplug check lets Unplug,
    // which needs io_mu, get through.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pf{fd, POLLOUT, 0};
      ::poll(&pf, 1, 100);
      if (unplugged())
        return -ENODEV;
      continue;
    }
    return -EPIPE;
  }
  return static_cast<int>(len);
}

// Ids start at 1 and increase. A transfer on a pipe that is not open is marked ended, so the pump
// fails it with -EPIPE.
int64_t UsbDevice::SubmitIn(uint8_t endpoint, size_t len, InDone done) {
  Impl &m = *impl_;
  const int k = m.PipeOf(endpoint, true);
  if (k < 0)
    return -EINVAL;
  int64_t id;
  {
    std::lock_guard lk(m.mu);
    if (m.gone)
      return -ENODEV;
    id = m.next_id++;
    Pipe &p = m.pipes[k];
    p.reqs.push_back({id, len, {}, std::move(done)});
    // A pipe that is not open stalls: the pump ends the transfer.
    if (p.fd < 0)
      p.ended = true;
  }
  m.Wake();
  return id;
}

// Only transfers still queued on a pipe can be cancelled. One already moved toward delivery
// returns false, and the -ENOENT callback runs on the pump thread.
bool UsbDevice::CancelIn(int64_t id) {
  Impl &m = *impl_;
  std::vector<Completion> out;
  {
    std::lock_guard lk(m.mu);
    for (auto &p : m.pipes) {
      for (auto it = p.reqs.begin(); it != p.reqs.end(); ++it) {
        if (it->id == id) {
          out.push_back({std::move(it->done), {-ENOENT, std::move(it->got)}});
          p.reqs.erase(it);
          break;
        }
      }
    }
  }
  if (out.empty())
    return false;
  m.Later(out);
  return true;
}

// gone is set under mu alone first, so a BulkOut waiting in its poll loop returns and releases
// io_mu. The closing phase then finds empty queues, because SubmitIn refuses once gone, so its
// completions are dropped.
void UsbDevice::Unplug() {
  Impl &m = *impl_;
  std::vector<Completion> out;
  {
    std::lock_guard lk(m.mu);
    m.gone = true;
    for (auto &p : m.pipes)
      Impl::FailAll(p, -ESHUTDOWN, out);
  }
  {
    std::lock_guard io(m.io_mu);
    std::lock_guard lk(m.mu);
    std::vector<Completion> none;
    for (unsigned k = 0; k < m.pipes.size(); ++k)
      m.CloseLocked(k, none);
  }
  m.Later(out);
}

bool UsbDevice::unplugged() const {
  std::lock_guard lk(impl_->mu);
  return impl_->gone;
}

// pipe is a pipe number counted from 0, not an endpoint address.
bool UsbDevice::PipeOpen(unsigned pipe) const {
  std::lock_guard lk(impl_->mu);
  return pipe < impl_->pipes.size() && impl_->pipes[pipe].fd >= 0;
}

std::vector<std::pair<int, int>> UsbDevice::VendorRequests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->vendor;
}

} // namespace simdev
