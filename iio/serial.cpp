// Serial back end: the iiod protocol over a serial line. The port is the one
// byte stream of the context: attribute and buffer commands alike run on it,
// serialised by the client lock. There is no buffer extension here (no open2,
// read2 or cancel), so the sample buffers cannot be used on a serial context.
#include "iio/serial.h"

#include "iio/iiod-client.h"

#include <libserialport.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <string>

namespace {

constexpr unsigned min_baud = 110;
constexpr unsigned max_baud = 4000000;
constexpr unsigned min_bits = 5;
constexpr unsigned max_bits = 9;
const char parity_letters[] = "noems";
const char flow_letters[] = "nxrd";
// Stale input is read away in pieces of this size, each read waiting this long.
constexpr size_t drain_piece = 16;
constexpr unsigned drain_wait_ms = 1;
// A line that keeps sending for this long is not a device waiting for commands.
constexpr auto drain_limit = std::chrono::seconds(2);

struct serial_context {
  sp_port *port = nullptr;
  iiod_client *client = nullptr;
  std::atomic<unsigned> timeout_ms{SERIAL_DEFAULT_TIMEOUT_MS};
};

struct serial_device {
  bool opened = false; // guarded by the client lock
};

serial_context *ctx_of(const iio_context *ctx) { return static_cast<serial_context *>(ctx->pdata); }

iiod_conn serial_conn(const iio_context *ctx) {
  serial_context *pc = ctx_of(ctx);
  return {pc->client, pc};
}
using serial_ctx_ops = iiod_context_ops<serial_conn>;
serial_device *dev_of(const iio_device *dev) { return static_cast<serial_device *>(dev->pdata); }

// A libserialport result as a byte count or -errno.
ssize_t map_error(int ret) {
  switch (ret) {
  case SP_ERR_SUPP:
    return -ENOSYS;
  case SP_ERR_MEM:
    return -ENOMEM;
  case SP_ERR_ARG:
    return -EINVAL;
  case SP_ERR_FAIL: {
    // A failure the library gives no system error for is still a failure.
    int code = sp_last_error_code();
    return code > 0 ? -code : -EIO;
  }
  default:
    return ret;
  }
}

unsigned transfer_timeout(const serial_context *pc) {
  unsigned t = pc->timeout_ms.load();
  return t ? t : SERIAL_FALLBACK_TIMEOUT_MS;
}

// ---- transport ----

ssize_t serial_write(void *pdata, void *, const char *src, size_t len) {
  auto *pc = static_cast<serial_context *>(pdata);
  int ret = sp_blocking_write(pc->port, src, len, transfer_timeout(pc));
  if (ret < 0)
    return map_error(ret);
  if (static_cast<size_t>(ret) < len)
    return -ETIMEDOUT;
  return ret;
}

ssize_t serial_read(void *pdata, void *, char *dst, size_t len) {
  auto *pc = static_cast<serial_context *>(pdata);
  int ret = sp_blocking_read(pc->port, dst, len, transfer_timeout(pc));
  if (ret < 0)
    return map_error(ret);
  if (ret == 0)
    return -ETIMEDOUT;
  return ret;
}

// One byte at a time, so nothing after the line is taken. Leading line feeds
// stay in the line; a line feed ends it only after another byte.
ssize_t serial_read_line(void *pdata, void *stream, char *dst, size_t len) {
  if (len <= 1)
    return -EIO;
  bool seen = false;
  for (size_t n = 0; n < len;) {
    ssize_t ret = serial_read(pdata, stream, dst + n, 1);
    if (ret < 0)
      return ret;
    char c = dst[n++];
    if (c == '\n' && seen)
      return static_cast<ssize_t>(n);
    seen = seen || c != '\n';
  }
  return -EIO;
}

// The line went out of step: nothing half-sent or half-read may survive.
void serial_discard(void *pdata, void *) {
  auto *pc = static_cast<serial_context *>(pdata);
  sp_flush(pc->port, SP_BUF_BOTH);
}

const iiod_client_ops serial_client_ops = {serial_write, serial_read, serial_read_line,
                                           serial_discard};

// ---- operations ----

// Runs fn(client, stream) under the client lock.
template <typename Fn> auto locked(const iio_device *dev, Fn fn) {
  serial_context *pc = ctx_of(dev->ctx);
  iiod_client_mutex_lock(pc->client);
  auto ret = fn(pc->client, static_cast<void *>(pc));
  iiod_client_mutex_unlock(pc->client);
  return ret;
}

int serial_open(const iio_device *dev, size_t samples, bool cyclic) {
  return locked(dev, [&](iiod_client *client, void *stream) {
    serial_device *pd = dev_of(dev);
    if (pd->opened)
      return -EBUSY;
    // "OPEN2" would clear the mark of a line that went out of step.
    if (iiod_client_stream_broken(client, stream))
      return -EPIPE;
    int ret = iiod_client_open2_unlocked(client, stream, dev, samples, cyclic);
    pd->opened = ret == 0;
    return ret;
  });
}

int serial_close(const iio_device *dev) {
  return locked(dev, [&](iiod_client *client, void *stream) {
    serial_device *pd = dev_of(dev);
    if (!pd->opened)
      return -EBADF;
    int ret = iiod_client_close_unlocked(client, stream, dev);
    pd->opened = false;
    return ret;
  });
}

ssize_t serial_read_buffer(const iio_device *dev, void *dst, size_t len, uint32_t *mask,
                           size_t words) {
  return locked(dev, [&](iiod_client *client, void *stream) {
    return iiod_client_read2_unlocked(client, stream, dev, dst, len, len, mask, words);
  });
}

ssize_t serial_write_buffer(const iio_device *dev, const void *src, size_t len) {
  return locked(dev, [&](iiod_client *client, void *stream) {
    return iiod_client_write_unlocked(client, stream, dev, src, len);
  });
}

ssize_t serial_write2_buffer(const iio_device *dev, const void *src, size_t len) {
  return locked(dev, [&](iiod_client *client, void *stream) {
    return iiod_client_write2_unlocked(client, stream, dev, src, len);
  });
}

// Only kept for later transfers; the server is not told.
int serial_set_timeout(iio_context *ctx, unsigned int timeout_ms) {
  ctx_of(ctx)->timeout_ms = timeout_ms;
  return 0;
}

void free_port(sp_port *port) {
  if (!port)
    return;
  sp_close(port);
  sp_free_port(port);
}

void free_private(iio_context *ctx) {
  for (auto &dev : ctx->devices) {
    delete dev_of(dev.get());
    dev->pdata = nullptr;
  }
  serial_context *pc = ctx_of(ctx);
  if (!pc)
    return;
  if (pc->client)
    iiod_client_destroy(pc->client);
  free_port(pc->port);
  delete pc;
  ctx->pdata = nullptr;
}

void serial_shutdown(iio_context *ctx) {
  serial_context *pc = ctx_of(ctx);
  if (pc && pc->client) {
    // Waits for a command still running on another thread.
    iiod_client_mutex_lock(pc->client);
    iiod_client_mutex_unlock(pc->client);
  }
  free_private(ctx);
}

const iio_backend_ops serial_ops = {
    nullptr,              // clone
    serial_read_buffer,   // read: "READBUF2"
    nullptr,              // read2
    serial_write_buffer,  // write: "WRITEBUF"
    serial_write2_buffer, // write2: "WRITEBUF2"
    serial_open,          // open: "OPEN2"
    nullptr,              // open2
    serial_close,
    nullptr, // get_fd
    nullptr, // set_blocking_mode
    nullptr, // cancel
    serial_ctx_ops::set_kernel_buffers_count,
    nullptr, // get_buffer
    serial_ctx_ops::read_device_attr,
    serial_ctx_ops::write_device_attr,
    serial_ctx_ops::read_channel_attr,
    serial_ctx_ops::write_channel_attr,
    serial_ctx_ops::get_trigger,
    serial_ctx_ops::set_trigger,
    serial_shutdown,
    serial_ctx_ops::get_version,
    serial_set_timeout,
    nullptr, // set_stall_limit: no buffers on a serial line
    nullptr, // set_read_ahead
};

iio_context *fail(int err) {
  errno = err;
  return nullptr;
}

// Decimal digits only, within [lo, hi]; advances p. False on no digits,
// overflow or a value out of range.
bool parse_number(const char *&p, unsigned lo, unsigned hi, unsigned *out) {
  if (!isdigit(static_cast<unsigned char>(*p)))
    return false;
  unsigned long long value = 0;
  while (isdigit(static_cast<unsigned char>(*p))) {
    value = value * 10 + static_cast<unsigned>(*p++ - '0');
    if (value > hi)
      return false;
  }
  if (value < lo)
    return false;
  *out = static_cast<unsigned>(value);
  return true;
}

bool parse_letter(const char *&p, const char *letters, int *out) {
  char c = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
  const char *found = c ? strchr(letters, c) : nullptr;
  if (!found)
    return false;
  *out = static_cast<int>(found - letters);
  ++p;
  return true;
}

void skip_comma(const char *&p) {
  if (*p == ',')
    ++p;
}

// Opens and configures the port; 0 or -errno.
int open_port(const char *name, unsigned baud, unsigned bits, int parity, unsigned stop_bits,
              int flow, sp_port **out) {
  sp_port *port = nullptr;
  int ret = sp_get_port_by_name(name, &port);
  // Given a name, the look-up refuses only a port that is not there.
  if (ret == SP_ERR_ARG)
    return -ENOENT;
  if (ret != SP_OK)
    return static_cast<int>(map_error(ret));
  ret = sp_open(port, SP_MODE_READ_WRITE);
  if (ret == SP_OK)
    ret = sp_set_baudrate(port, static_cast<int>(baud));
  if (ret == SP_OK)
    ret = sp_set_bits(port, static_cast<int>(bits));
  if (ret == SP_OK)
    ret = sp_set_stopbits(port, static_cast<int>(stop_bits));
  if (ret == SP_OK)
    ret = sp_set_parity(port, static_cast<sp_parity>(parity));
  if (ret == SP_OK)
    ret = sp_set_flowcontrol(port, static_cast<sp_flowcontrol>(flow));
  if (ret != SP_OK) {
    int err = static_cast<int>(map_error(ret));
    free_port(port);
    return err < 0 ? err : -EIO;
  }
  *out = port;
  return 0;
}

// Drops what the device sent before anyone asked; 0, or -EIO when the line
// never goes quiet.
int drain_input(sp_port *port) {
  sp_flush(port, SP_BUF_OUTPUT);
  auto until = std::chrono::steady_clock::now() + drain_limit;
  char scratch[drain_piece];
  while (sp_blocking_read(port, scratch, sizeof scratch, drain_wait_ms) > 0) {
    if (std::chrono::steady_clock::now() > until)
      return -EIO;
  }
  return 0;
}

} // namespace

int serial_parse_settings(const char *settings, unsigned *baud, unsigned *bits, int *parity,
                          unsigned *stop_bits, int *flow) {
  unsigned b = SERIAL_DEFAULT_BAUD, d = SERIAL_DEFAULT_BITS, s = SERIAL_DEFAULT_STOP_BITS;
  int par = SERIAL_PARITY_NONE, fl = SERIAL_FLOW_NONE;
  const char *p = settings ? settings : "";
  // Each field may be the last; what follows a field must be the next one.
  bool ok = true;
  if (*p) {
    ok = parse_number(p, min_baud, max_baud, &b);
    skip_comma(p);
  }
  if (ok && *p) {
    ok = parse_number(p, min_bits, max_bits, &d);
    skip_comma(p);
  }
  if (ok && *p) {
    ok = parse_letter(p, parity_letters, &par);
    skip_comma(p);
  }
  if (ok && *p) {
    ok = parse_number(p, 1, 2, &s);
    skip_comma(p);
  }
  if (ok && *p)
    ok = parse_letter(p, flow_letters, &fl);
  if (!ok || *p)
    return -EINVAL;
  *baud = b;
  *bits = d;
  *parity = par;
  *stop_bits = s;
  *flow = fl;
  return 0;
}

iio_context *serial_create_context(const char *port_name, unsigned baud, unsigned bits, int parity,
                                   unsigned stop_bits, int flow) {
  if (!port_name || !*port_name || parity < 0 || parity > 4 || flow < 0 || flow > 3)
    return fail(EINVAL);
  try {
    sp_port *port = nullptr;
    int ret = open_port(port_name, baud, bits, parity, stop_bits, flow, &port);
    if (ret < 0)
      return fail(-ret);
    ret = drain_input(port);
    if (ret < 0) {
      free_port(port);
      return fail(-ret);
    }

    auto *pc = new (std::nothrow) serial_context;
    if (!pc) {
      free_port(port);
      return fail(ENOMEM);
    }
    pc->port = port;
    pc->client = iiod_client_new(pc, &serial_client_ops);
    if (!pc->client) {
      free_port(port);
      delete pc;
      return fail(ENOMEM);
    }
    iio_context *ctx = iiod_client_create_context(pc->client, pc);
    if (!ctx) {
      int err = errno;
      iiod_client_destroy(pc->client);
      free_port(port);
      delete pc;
      return fail(err);
    }
    ctx->name = "serial";
    ctx->ops = &serial_ops;
    ctx->pdata = pc;

    ret = 0;
    try {
      for (auto &dev : ctx->devices)
        dev->pdata = new serial_device;
      std::string uri = "serial:" + std::string(port_name) + "," + std::to_string(baud) + "," +
                        std::to_string(bits) + parity_letters[parity] + std::to_string(stop_bits) +
                        flow_letters[flow];
      ret = iio_context_add_attr(ctx, "uri", uri.c_str());
      if (ret == 0)
        ret = iio_context_add_attr(ctx, "serial,port", port_name);
      const char *description = sp_get_port_description(port);
      if (ret == 0 && description && *description)
        ret = iio_context_add_attr(ctx, "serial,description", description);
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
    return ctx;
  } catch (const std::bad_alloc &) {
    return fail(ENOMEM);
  }
}

iio_context *serial_create_context_from_uri(const char *port_and_settings) {
  if (!port_and_settings)
    return fail(EINVAL);
  std::string name;
  try {
    name = port_and_settings;
  } catch (const std::bad_alloc &) {
    return fail(ENOMEM);
  }
  const char *settings = "";
  size_t comma = name.find(',');
  if (comma != std::string::npos) {
    settings = port_and_settings + comma + 1;
    name.resize(comma);
  }
  unsigned baud, bits, stop_bits;
  int parity, flow;
  if (serial_parse_settings(settings, &baud, &bits, &parity, &stop_bits, &flow) < 0)
    return fail(EINVAL);
  return serial_create_context(name.c_str(), baud, bits, parity, stop_bits, flow);
}
