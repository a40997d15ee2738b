/*
 * Gives tests an iio context that talks to an iiod server over loopback TCP through the iiod
 * client. tcp_test_context opens a context connection with 5 s send and receive time-outs, which
 * carries context creation and every attribute call. open2 opens a separate connection without
 * time-outs for each device buffer. The Backend lives in ctx->pdata and is reached from any device
 * through of(), and its per-device links are created on first use under a mutex. cancel marks a
 * link and shuts its socket down so a blocked read returns. shutdown_backend closes the sockets
 * and frees the Backend.
 */
#include "tcp_backend.h"

#include "iio/iiod-client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

namespace {

// An fd of -1 means no buffer is open. cancelled is set by cancel and read by read2, write2 and
// close_buffer.
struct DeviceLink {
  int fd = -1;
  std::atomic<bool> cancelled{false};
};

struct Backend {
  int port = 0;
  int ctx_fd = -1;
  iiod_client *client = nullptr;
  std::mutex lock;
  std::map<const iio_device *, std::unique_ptr<DeviceLink>> links;

  // Creates the link on first use. The pointer is returned after the lock is released and stays
  // valid until shutdown_backend deletes the Backend, because each link lives in its own heap
  // object.
  DeviceLink *link(const iio_device *dev) {
    std::lock_guard<std::mutex> g(lock);
    auto &l = links[dev];
    if (!l)
      l = std::make_unique<DeviceLink>();
    return l.get();
  }
};

Backend *of(const iio_device *dev) { return static_cast<Backend *>(dev->ctx->pdata); }

// Returns the socket or a negative errno. TCP_NODELAY sends short command lines without waiting to
// batch them.
int connect_to(int port, bool timeouts) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -errno;
  if (timeouts) {
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0) {
    int e = errno;
    close(fd);
    return -e;
  }
  return fd;
}

// Maps a send or recv result to this interface's convention. A positive count passes through, 0
// (peer closed) becomes -EPIPE, and a time-out becomes -ETIMEDOUT, so for example a 5 s stall on
// the context socket gives -ETIMEDOUT.
ssize_t errno_or(ssize_t n) {
  if (n > 0)
    return n;
  if (n == 0)
    return -EPIPE;
  return (errno == EAGAIN || errno == EWOULDBLOCK) ? -ETIMEDOUT : -errno;
}

// MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE.
ssize_t tcp_write(void *, void *stream, const char *src, size_t len) {
  return errno_or(send(*static_cast<int *>(stream), src, len, MSG_NOSIGNAL));
}

ssize_t tcp_read(void *, void *stream, char *dst, size_t len) {
  return errno_or(recv(*static_cast<int *>(stream), dst, len, 0));
}

// Reads one byte at a time so nothing past the line is taken off the socket. Newlines before the
// first other character are stored but do not end the line, so "\n5\n" returns 3. Filling len
// without a line end gives -EIO.
ssize_t tcp_read_line(void *, void *stream, char *dst, size_t len) {
  size_t n = 0;
  bool seen = false;
  while (n < len) {
    ssize_t r = errno_or(recv(*static_cast<int *>(stream), dst + n, 1, 0));
    if (r < 0)
      return r;
    char c = dst[n++];
    if (c == '\n' && seen)
      return static_cast<ssize_t>(n);
    seen = seen || c != '\n';
  }
  return -EIO;
}

void tcp_discard(void *, void *stream) { shutdown(*static_cast<int *>(stream), SHUT_RDWR); }

const iiod_client_ops tcp_ops = {tcp_write, tcp_read, tcp_read_line, tcp_discard};

// All attribute calls share the context socket; channel attributes go through with
// IIO_ATTR_TYPE_DEVICE.
ssize_t read_dev_attr(const iio_device *dev, const char *attr, char *dst, size_t len, iio_attr_type type) {
  Backend *b = of(dev);
  return iiod_client_read_attr(b->client, &b->ctx_fd, dev, nullptr, attr, dst, len, type);
}
ssize_t write_dev_attr(const iio_device *dev, const char *attr, const char *src, size_t len, iio_attr_type type) {
  Backend *b = of(dev);
  return iiod_client_write_attr(b->client, &b->ctx_fd, dev, nullptr, attr, src, len, type);
}
ssize_t read_chn_attr(const iio_channel *chn, const char *attr, char *dst, size_t len) {
  Backend *b = of(chn->dev);
  return iiod_client_read_attr(b->client, &b->ctx_fd, chn->dev, chn, attr, dst, len, IIO_ATTR_TYPE_DEVICE);
}
ssize_t write_chn_attr(const iio_channel *chn, const char *attr, const char *src, size_t len) {
  Backend *b = of(chn->dev);
  return iiod_client_write_attr(b->client, &b->ctx_fd, chn->dev, chn, attr, src, len, IIO_ATTR_TYPE_DEVICE);
}

// A second open on a device that already has a buffer gets -EBUSY. On failure the socket is closed
// and fd reset, so a later open can try again.
int open2(const iio_device *dev, size_t samples, bool cyclic) {
  Backend *b = of(dev);
  DeviceLink *l = b->link(dev);
  if (l->fd >= 0)
    return -EBUSY;
  int fd = connect_to(b->port, false);
  if (fd < 0)
    return fd;
  l->fd = fd;
  l->cancelled = false;
  int ret = iiod_client_open2_unlocked(b->client, &l->fd, dev, samples, cyclic);
  if (ret < 0) {
    close(l->fd);
    l->fd = -1;
  }
  return ret;
}

// After cancel the socket is already shut down, so no close request is sent, but the fd is still
// closed and reset.
int close_buffer(const iio_device *dev) {
  Backend *b = of(dev);
  DeviceLink *l = b->link(dev);
  if (l->fd < 0)
    return -EBADF;
  int ret = 0;
  if (!l->cancelled)
    ret = iiod_client_close_unlocked(b->client, &l->fd, dev);
  close(l->fd);
  l->fd = -1;
  return ret;
}

void cancel(const iio_device *dev) {
  DeviceLink *l = of(dev)->link(dev);
  l->cancelled = true;
  // cancel only shuts the fd down; closing and resetting it is left to close_buffer.
  if (l->fd >= 0)
    shutdown(l->fd, SHUT_RDWR);
}

ssize_t read2(const iio_device *dev, void *dst, size_t len, size_t capacity, uint32_t *mask, size_t words) {
  Backend *b = of(dev);
  DeviceLink *l = b->link(dev);
  // After cancel, reads and writes are refused until the next open2 clears the flag.
  if (l->fd < 0 || l->cancelled)
    return -EBADF;
  return iiod_client_read2_unlocked(b->client, &l->fd, dev, dst, len, capacity, mask, words);
}

ssize_t write2(const iio_device *dev, const void *src, size_t len) {
  Backend *b = of(dev);
  DeviceLink *l = b->link(dev);
  if (l->fd < 0 || l->cancelled)
    return -EBADF;
  return iiod_client_write2_unlocked(b->client, &l->fd, dev, src, len);
}

// Releases in this order: the buffer sockets, the client, the context socket, then the Backend,
// with pdata cleared last.
void shutdown_backend(iio_context *ctx) {
  auto *b = static_cast<Backend *>(ctx->pdata);
  for (auto &[dev, l] : b->links)
    if (l->fd >= 0)
      close(l->fd);
  iiod_client_destroy(b->client);
  if (b->ctx_fd >= 0)
    close(b->ctx_fd);
  delete b;
  ctx->pdata = nullptr;
}

// Built once by a lambda called in place; any operation not assigned here stays null in the
// value-initialised struct.
const iio_backend_ops ops = [] {
  iio_backend_ops o{};
  o.read2 = read2;
  o.write2 = write2;
  o.open2 = open2;
  o.close = close_buffer;
  o.cancel = cancel;
  o.read_device_attr = read_dev_attr;
  o.write_device_attr = write_dev_attr;
  o.read_channel_attr = read_chn_attr;
  o.write_channel_attr = write_chn_attr;
  o.shutdown = shutdown_backend;
  return o;
}();

}  // namespace

iio_context *tcp_test_context(int port) {
  auto b = std::make_unique<Backend>();
  b->port = port;
  // The unique_ptr frees the Backend on each early return. A connect failure hands its negative
  // errno back through errno.
  b->ctx_fd = connect_to(port, true);
  if (b->ctx_fd < 0) {
    errno = -b->ctx_fd;
    return nullptr;
  }
  b->client = iiod_client_new(b.get(), &tcp_ops);
  if (!b->client) {
    close(b->ctx_fd);
    return nullptr;
  }
  iio_context *ctx = iiod_client_create_context(b->client, &b->ctx_fd);
  if (!ctx) {
    // errno is saved because destroy and close may change it before returning.
    int e = errno;
    iiod_client_destroy(b->client);
    close(b->ctx_fd);
    errno = e;
    return nullptr;
  }
  ctx->name = "network";
  ctx->ops = &ops;
  // From here the context owns the Backend, and shutdown_backend deletes it.
  ctx->pdata = b.release();
  int ret = iio_context_init(ctx);
  if (ret < 0) {
    iio_context_destroy(ctx);
    errno = -ret;
    return nullptr;
  }
  return ctx;
}
