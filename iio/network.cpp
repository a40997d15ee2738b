// Network back end: the iiod protocol over TCP. One connection carries the
// context's commands; each device opens its own connection for its buffer.
#include "iio/network.h"

#include "iio/iiod-client.h"
#include "iio/network_transport.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace {

using namespace net_transport;

constexpr size_t max_host_text = 262;
constexpr size_t max_uri_host = 255;
constexpr unsigned creation_server_timeout_ms = 2500;
const char exit_command[] = "\r\nEXIT\r\n";

// A device whose answer to a buffer read was there within this keeps data
// ready (free-running, or a capture behind it): its next read is requested
// ahead. A paced device waits for its samples far longer, so it never gets
// one, and a close never waits out a block of its.
constexpr auto ready_answer = std::chrono::milliseconds(1);

// Reads requested ahead of a ready device that writes a buffer read's length
// line apart from its samples. With Nagle's algorithm on, such a device holds
// the samples until the line is acknowledged, which takes a wake-up of the
// reader per answer; with more requests waiting it writes its next answers
// behind the one held, and they go out together.
constexpr int ahead_of_split_answers = 3;

struct net_context {
  net_io io;
  addrinfo *addresses = nullptr;
  iiod_client *client = nullptr;
  std::string addr_text;
  uint16_t port = IIOD_PORT;
  std::atomic<unsigned> timeout_ms{NETWORK_TIMEOUT_MS};
  bool msg_trunc_supported = false;
};

struct net_device {
  net_io io;
  bool wait_for_err_code = false;
  bool is_cyclic = false;
  bool is_tx = false;
  // "READBUF2" requests sent ahead of the caller whose replies are still to
  // be read, and the error of such a send, the result of the read after
  // those replies (no request is sent ahead while it is set).
  int ahead = 0;
  int ahead_error = 0;
  // This open's device answered a buffer read with its length line alone.
  bool split_answers = false;
  // The caller's leave to send ahead; set again at every open.
  std::atomic<bool> read_ahead{true};
  std::mutex lock;
};

net_context *ctx_of(const iio_context *ctx) { return static_cast<net_context *>(ctx->pdata); }

iiod_conn network_conn(const iio_context *ctx) {
  net_context *pc = ctx_of(ctx);
  return {pc->client, &pc->io};
}
using network_ctx_ops = iiod_context_ops<network_conn>;
net_device *dev_of(const iio_device *dev) { return static_cast<net_device *>(dev->pdata); }

// Longest wait of one exchange on a buffer connection outside its transfers:
// the context's time-out (NETWORK_TIMEOUT_MS when none).
unsigned BufferTimeout(const net_context *pc) {
  const unsigned ms = pc->timeout_ms.load();
  return ms ? ms : NETWORK_TIMEOUT_MS;
}

// Closes an open device connection; with the device lock held.
int close_locked(const iio_device *dev, net_device *pd) {
  net_context *pc = ctx_of(dev->ctx);
  int ret = 0;
  if (!pd->io.cancelled.load()) {
    // A server that stopped answering must not hold the close forever.
    pd->io.wait_limit_ms = static_cast<int>(BufferTimeout(pc));
    // The server answers in order: reads requested ahead come before the
    // close's answer. Their samples were taken after the caller stopped
    // reading, so they are dropped.
    for (; pd->ahead > 0 && ret == 0; --pd->ahead)
      ret = iiod_client_skip_read2_reply_unlocked(pc->client, &pd->io, dev);
    if (ret == 0)
      ret = iiod_client_close_unlocked(pc->client, &pd->io, dev);
    if (!iiod_client_stream_broken(pc->client, &pd->io))
      write_all(&pd->io, exit_command, sizeof(exit_command) - 1);
  }
  close_io(&pd->io);
  pd->io.wait_limit_ms = -1;
  pd->ahead = 0;
  pd->ahead_error = 0;
  return ret;
}

int open_common(const iio_device *dev, size_t samples, bool cyclic, bool v2) {
  net_context *pc = ctx_of(dev->ctx);
  net_device *pd = dev_of(dev);
  std::lock_guard<std::mutex> g(pd->lock);
  if (pd->io.fd >= 0)
    return -EBUSY;
  // The connect and the open keep to the context's time-out, as its other
  // exchanges do.
  int fd = network_connect(pc->addresses, BufferTimeout(pc));
  if (fd < 0)
    return fd;
  pd->io.fd = fd;
  pd->io.cancellable = false;
  pd->io.cancelled = false;
  pd->io.wait_limit_ms = -1;
  pd->io.stall_limit_ms = -1;
  pd->ahead = 0;
  pd->ahead_error = 0;
  pd->split_answers = false;
  pd->read_ahead = true;
  drop_input(&pd->io);
  drain_event(pd->io.cancel_fd);
  int ret = v2 ? iiod_client_open2_unlocked(pc->client, &pd->io, dev, samples, cyclic)
               : iiod_client_open_unlocked(pc->client, &pd->io, dev, samples, cyclic);
  if (ret == 0)
    ret = set_blocking(fd, false);
  if (ret < 0) {
    close_io(&pd->io);
    return ret;
  }
  network_set_socket_timeout(fd, pc->timeout_ms.load());
  pd->io.cancellable = true;
  pd->is_cyclic = cyclic;
  pd->is_tx = false;
  for (const auto &chn : dev->channels)
    if (chn->is_output && chn->index >= 0 && iio_channel_is_enabled(chn.get()))
      pd->is_tx = true;
  return 0;
}

int network_open(const iio_device *dev, size_t samples, bool cyclic) {
  return open_common(dev, samples, cyclic, false);
}
int network_open2(const iio_device *dev, size_t samples, bool cyclic) {
  return open_common(dev, samples, cyclic, true);
}

int network_close(const iio_device *dev) {
  net_device *pd = dev_of(dev);
  std::lock_guard<std::mutex> g(pd->lock);
  if (pd->io.fd < 0)
    return -EBADF;
  return close_locked(dev, pd);
}

// The error of a send ahead, once: the next transfer's result.
int take_ahead_error(net_device *pd) { return std::exchange(pd->ahead_error, 0); }

// Runs transfer(client, stream) under the device lock on the device's buffer
// connection; -EBADF when it is not open or was cancelled. Only "READBUF2"
// is requested ahead: another transfer first reads away the replies nobody
// asks for any more, so the stream stays in step.
template <typename Transfer>
ssize_t on_buffer_connection(const iio_device *dev, Transfer transfer) {
  net_device *pd = dev_of(dev);
  std::lock_guard<std::mutex> g(pd->lock);
  if (pd->io.fd < 0 || pd->io.cancelled.load())
    return -EBADF;
  iiod_client *client = ctx_of(dev->ctx)->client;
  for (; pd->ahead > 0; --pd->ahead)
    if (int r = iiod_client_skip_read2_reply_unlocked(client, &pd->io, dev); r < 0) {
      pd->ahead = 0;
      return r;
    }
  if (int err = take_ahead_error(pd))
    return err;
  return transfer(client, &pd->io);
}

ssize_t network_read(const iio_device *dev, void *dst, size_t len, uint32_t *mask, size_t words) {
  return on_buffer_connection(dev, [&](iiod_client *client, void *io) {
    return iiod_client_read_unlocked(client, io, dev, dst, len, mask, words);
  });
}

// One chunk. When its answer was there at once, the same read is requested
// again before returning (until three are waiting for a device that answers
// in two writes), so the device answers while the caller works; the next
// calls then only read those replies in order, whatever they ask (a chunk's
// length is the server's in any case), and then the error of a failed send
// ahead.
ssize_t network_read2(const iio_device *dev, void *dst, size_t len, size_t capacity, uint32_t *mask,
                      size_t words) {
  net_device *pd = dev_of(dev);
  std::lock_guard<std::mutex> g(pd->lock);
  net_io *io = &pd->io;
  if (io->fd < 0 || io->cancelled.load())
    return -EBADF;
  if (!iiod_client_read2_arguments_ok(dev, len, capacity, words))
    return -EINVAL;
  if (pd->ahead == 0)
    if (int err = take_ahead_error(pd))
      return err;
  iiod_client *client = ctx_of(dev->ctx)->client;
  io->blocked = {};
  io->time_next_wait = buffered(io) == 0;
  ssize_t ret;
  if (pd->ahead > 0) {
    --pd->ahead;
    ret = iiod_client_read2_reply_unlocked(client, io, dev, dst, len, capacity, mask, words);
  } else {
    ret = iiod_client_read2_unlocked(client, io, dev, dst, len, capacity, mask, words);
  }
  io->time_next_wait = false;
  if (ret > 0 && io->line_alone)
    pd->split_answers = true;
  if (ret > 0 && io->blocked <= ready_answer && pd->ahead_error == 0 &&
      pd->read_ahead.load(std::memory_order_relaxed)) {
    const int depth = pd->split_answers ? ahead_of_split_answers : 1;
    while (pd->ahead < depth) {
      const int sent = iiod_client_send_read2_unlocked(client, io, dev, len);
      if (sent < 0) {
        pd->ahead_error = sent;
        break;
      }
      ++pd->ahead;
      io->sent_ahead.fetch_add(1, std::memory_order_relaxed);
    }
  }
  return ret;
}

ssize_t network_write(const iio_device *dev, const void *src, size_t len) {
  return on_buffer_connection(dev, [&](iiod_client *client, void *io) {
    return iiod_client_write_unlocked(client, io, dev, src, len);
  });
}

ssize_t network_write2(const iio_device *dev, const void *src, size_t len) {
  return on_buffer_connection(dev, [&](iiod_client *client, void *io) {
    return iiod_client_write2_unlocked(client, io, dev, src, len);
  });
}

// Applies to the open buffer connection until it closes. Taken without the
// device lock: a transfer in progress holds it, and reads the limit at its
// next wait.
int network_set_stall_limit(const iio_device *dev, unsigned int ms) {
  net_device *pd = dev_of(dev);
  if (ms > static_cast<unsigned>(std::numeric_limits<int>::max()))
    return -EINVAL;
  pd->io.stall_limit_ms = ms == 0 ? -1 : static_cast<int>(ms);
  return 0;
}

// Without the device lock, like the stall limit: the next read sees it.
// Requests already sent ahead are still answered to the next reads.
int network_set_read_ahead(const iio_device *dev, bool on) {
  dev_of(dev)->read_ahead.store(on, std::memory_order_relaxed);
  return 0;
}

// No lock: wakes a transfer blocked under the device lock.
void network_cancel(const iio_device *dev) {
  net_device *pd = dev_of(dev);
  pd->io.cancelled = true;
  uint64_t one = 1;
  ssize_t ignored = ::write(pd->io.cancel_fd, &one, sizeof one);
  (void)ignored;
}

// The context connection keeps a finite time-out even when 0 (none) is asked
// for, so a silent server cannot hold attribute traffic forever; the value is
// still passed on to the server and used for later buffer connections.
int network_set_timeout(iio_context *ctx, unsigned int timeout_ms) {
  net_context *pc = ctx_of(ctx);
  network_set_socket_timeout(pc->io.fd, timeout_ms ? timeout_ms : NETWORK_TIMEOUT_MS);
  int ret = iiod_client_set_timeout(pc->client, &pc->io, timeout_ms / 2);
  if (ret == 0)
    pc->timeout_ms = timeout_ms;
  return ret;
}

void free_private(iio_context *ctx) {
  net_context *pc = ctx_of(ctx);
  for (auto &dev : ctx->devices) {
    net_device *pd = dev_of(dev.get());
    if (!pd)
      continue;
    if (pd->io.cancel_fd >= 0)
      ::close(pd->io.cancel_fd);
    delete pd;
    dev->pdata = nullptr;
  }
  if (pc) {
    close_io(&pc->io);
    if (pc->client)
      iiod_client_destroy(pc->client);
    if (pc->addresses)
      ::freeaddrinfo(pc->addresses);
    delete pc;
    ctx->pdata = nullptr;
  }
}

void network_shutdown(iio_context *ctx) {
  net_context *pc = ctx_of(ctx);
  if (!pc)
    return;
  iiod_client_mutex_lock(pc->client);
  if (pc->io.fd >= 0 && !iiod_client_stream_broken(pc->client, &pc->io))
    write_all(&pc->io, exit_command, sizeof(exit_command) - 1);
  close_io(&pc->io);
  iiod_client_mutex_unlock(pc->client);
  for (auto &dev : ctx->devices) {
    net_device *pd = dev_of(dev.get());
    if (!pd)
      continue;
    std::lock_guard<std::mutex> g(pd->lock);
    if (pd->io.fd >= 0)
      close_locked(dev.get(), pd);
  }
  free_private(ctx);
}

iio_context *network_clone(const iio_context *ctx) {
  const net_context *pc = ctx_of(ctx);
  const char *addr = iio_context_get_attr_value(ctx, "ip,ip-addr");
  if (!addr)
    return network_create_context("");
  // The port goes with the address, or a server on another port is lost.
  return network_create_context(connect_text(addr, pc->port).c_str());
}

const iio_backend_ops network_ops = {
    network_clone,
    network_read,
    network_read2,
    network_write,
    network_write2,
    network_open,
    network_open2,
    network_close,
    nullptr,
    nullptr,
    network_cancel,
    network_ctx_ops::set_kernel_buffers_count,
    nullptr,
    network_ctx_ops::read_device_attr,
    network_ctx_ops::write_device_attr,
    network_ctx_ops::read_channel_attr,
    network_ctx_ops::write_channel_attr,
    network_ctx_ops::get_trigger,
    network_ctx_ops::set_trigger,
    network_shutdown,
    network_ctx_ops::get_version,
    network_set_timeout,
    network_set_stall_limit,
    network_set_read_ahead,
};

iio_context *fail(int err) {
  errno = err;
  return nullptr;
}

} // namespace

network_receive_stats network_buffer_receive_stats(const iio_device *dev) {
  if (!dev || !dev->ctx || dev->ctx->ops != &network_ops || !dev->pdata)
    return {};
  const net_io &io = dev_of(dev)->io;
  return {io.receive_calls.load(std::memory_order_relaxed),
          io.received_bytes.load(std::memory_order_relaxed),
          io.sent_ahead.load(std::memory_order_relaxed)};
}

iio_context *network_create_context(const char *host_text) {
  if (!host_text)
    return fail(EINVAL);
  try {
    std::string text(host_text, strnlen(host_text, max_host_text));
    std::string host;
    uint16_t port;
    if (split_host(text, &host, &port) < 0)
      return fail(ENOENT);

    addrinfo *addresses = nullptr;
    bool discovered = host.empty();
    if (discovered) {
      std::vector<dnssd_host> hosts;
      int ret = dnssd_find_hosts(&hosts);
      if (ret < 0)
        return fail(-ret);
      for (const auto &h : hosts) {
        if (h.port == port) {
          host = h.addr_str;
          break;
        }
      }
      if (host.empty())
        return fail(ENOENT);
    }
    if (resolve(host, port, &addresses) < 0)
      return fail(ENOENT);

    auto *pc = new (std::nothrow) net_context;
    if (!pc) {
      ::freeaddrinfo(addresses);
      return fail(ENOMEM);
    }
    pc->addresses = addresses;
    pc->port = port;
    auto drop = [pc](int err) {
      close_io(&pc->io);
      if (pc->client)
        iiod_client_destroy(pc->client);
      ::freeaddrinfo(pc->addresses);
      delete pc;
      return fail(err);
    };
    pc->io.fd = network_connect(addresses);
    if (pc->io.fd < 0) {
      int err = -pc->io.fd;
      pc->io.fd = -1;
      return drop(err);
    }
    pc->addr_text = network_address_text(addresses->ai_addr, addresses->ai_addrlen);
    pc->client = iiod_client_new(pc, &network_client_ops);
    if (!pc->client)
      return drop(ENOMEM);

    iio_context *ctx = iiod_client_create_context(pc->client, &pc->io);
    if (!ctx)
      return drop(errno);
    ctx->name = "network";
    ctx->ops = &network_ops;
    ctx->pdata = pc;

    int ret = 0;
    try {
      for (auto &dev : ctx->devices) {
        auto *pd = new net_device;
        dev->pdata = pd;
        pd->io.cancel_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (pd->io.cancel_fd < 0) {
          ret = -errno;
          break;
        }
      }
      std::string uri = discovered
                            ? "ip:" + pc->addr_text
                            : "ip:" + std::string(host_text, strnlen(host_text, max_uri_host));
      if (ret == 0)
        ret = iio_context_add_attr(ctx, "ip,ip-addr", pc->addr_text.c_str());
      if (ret == 0)
        ret = iio_context_add_attr(ctx, "uri", uri.c_str());
      if (ret == 0)
        ctx->description =
            ctx->description ? pc->addr_text + " " + *ctx->description : pc->addr_text;
    } catch (const std::bad_alloc &) {
      ret = -ENOMEM;
    }
    if (ret == 0)
      ret = iio_context_init(ctx);
    if (ret < 0) {
      free_private(ctx);
      delete ctx;
      return fail(-ret);
    }
    // The server's own time-out for its device I/O; the answer does not matter.
    iiod_client_set_timeout(pc->client, &pc->io, creation_server_timeout_ms);
    return ctx;
  } catch (const std::bad_alloc &) {
    return fail(ENOMEM);
  }
}
