// USB back end: the iiod protocol over bulk pipes (libusb 1.0). Pipe 0
// carries the context's commands; each open device buffer takes a pipe of
// its own. The product scan lists the devices whose interface is "QM_DAQ".
#include "iio/iiod-client.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

// Starting context timeout in milliseconds. Until usb_set_timeout changes it, it bounds every bulk
// transfer on pipe 0 and on any device pipe whose stall limit is 0.
constexpr unsigned default_timeout_ms = 5000;
// Limit for each vendor control request (reset, open or close of a pipe), independent of the
// context timeout.
constexpr unsigned control_timeout_ms = 1000;
// Upper bound on one bulk transfer: a 3 MiB request submits 1048576 bytes and returns at most that
// count, so callers loop for the rest.
constexpr size_t max_transfer = 1024 * 1024;
// How long each event-handling call in bulk may block before it returns to check the completion
// flag again.
constexpr int event_wait_s = 60;
constexpr uint8_t vendor_request_type = 0x41; // host to device, vendor, interface
constexpr uint8_t request_reset_pipes = 0;
constexpr uint8_t request_open_pipe = 1;
constexpr uint8_t request_close_pipe = 2;
// Cap on the characters read_string keeps from one string descriptor.
constexpr size_t max_string = 63;
// Size of a "usb:B.A.I" text: with each part at most 255, "usb:255.255.255" is 15 characters plus
// the terminating zero.
constexpr size_t uri_size = 16;
// Buffer size for a scan description; snprintf cuts anything longer.
constexpr size_t description_size = 215;
const char interface_name[] = "QM_DAQ";

// An IN/OUT endpoint pair and the id that vendor requests name it by. in_use marks it as taken,
// either by the context (pipe 0) or by one open device buffer.
struct usb_pipe {
  uint8_t ep_in = 0;
  uint8_t ep_out = 0;
  uint16_t id = 0;
  bool in_use = false;
};

// The stream handed to the iiod client callbacks: the pipe it uses, plus the state usb_cancel
// needs to reach a blocked transfer.
struct usb_io {
  usb_pipe *pipe = nullptr;
  std::mutex lock;                     // guards transfer and cancelled
  // bulk sets this under the lock while the transfer is submitted and clears it before freeing the
  // transfer, so usb_cancel never touches a freed transfer.
  libusb_transfer *transfer = nullptr; // in flight
  // Once set, bulk and on_pipe refuse new transfers with -EBADF; only open_common clears it.
  bool cancelled = false;
  std::atomic<unsigned> stall_ms{0}; // buffer transfers: longest wait, 0 = the context's
};

// Per-context data: the libusb session, the claimed interface, the iiod client and the pipe table.
struct usb_pdata {
  libusb_context *usb = nullptr;
  libusb_device_handle *hdl = nullptr;
  uint16_t intrfc = 0;
  bool claimed = false;
  iiod_client *client = nullptr;
  std::mutex lock; // pipe allocation, device open and close
  // read_pipes fills this once, before any usb_io points into it. It must not grow afterwards, or
  // the stored pipe pointers would dangle.
  std::vector<usb_pipe> pipes;
  std::atomic<unsigned> timeout_ms{default_timeout_ms};
  // The context's own stream, bound to pipe 0 in usb_create_context.
  usb_io io;
};

// Per-device data kept in iio_device::pdata. lock serialises buffer transfers with open and close
// of the same device.
struct usb_dev_pdata {
  usb_io io;
  bool opened = false;
  std::mutex lock;
};

usb_pdata *ctx_of(const iio_context *ctx) { return static_cast<usb_pdata *>(ctx->pdata); }

// Connection used by the context-level operations: the shared client with the context's pipe-0
// stream, never a device's stream.
iiod_conn usb_conn(const iio_context *ctx) {
  usb_pdata *pd = ctx_of(ctx);
  return {pd->client, &pd->io};
}
using usb_ctx_ops = iiod_context_ops<usb_conn>;
usb_dev_pdata *dev_of(const iio_device *dev) { return static_cast<usb_dev_pdata *>(dev->pdata); }

// Turns a libusb error code into a positive errno, which callers negate. Codes without a case
// here, such as LIBUSB_ERROR_OVERFLOW, become EIO.
int map_error(int err) {
  switch (err) {
  case LIBUSB_ERROR_INVALID_PARAM:
    return EINVAL;
  case LIBUSB_ERROR_ACCESS:
    return EACCES;
  case LIBUSB_ERROR_NO_DEVICE:
    return ENODEV;
  case LIBUSB_ERROR_NOT_FOUND:
    return ENXIO;
  case LIBUSB_ERROR_BUSY:
    return EBUSY;
  case LIBUSB_ERROR_TIMEOUT:
    return ETIMEDOUT;
  case LIBUSB_ERROR_PIPE:
    return EPIPE;
  case LIBUSB_ERROR_INTERRUPTED:
    return EINTR;
  case LIBUSB_ERROR_NO_MEM:
    return ENOMEM;
  case LIBUSB_ERROR_NOT_SUPPORTED:
    return ENOSYS;
  default:
    return EIO;
  }
}

// Sends a vendor request with no data stage to the claimed interface, with a pipe id or 0 as
// value. Returns 0 on success or -errno; the transferred count is dropped.
int vendor_request(usb_pdata *pd, uint8_t request, uint16_t value) {
  int r = libusb_control_transfer(pd->hdl, vendor_request_type, request, value, pd->intrfc, nullptr,
                                  0, control_timeout_ms);
  return r < 0 ? -map_error(r) : 0;
}

// ---- bulk transfers ----

void LIBUSB_CALL transfer_done(libusb_transfer *t) { *static_cast<int *>(t->user_data) = 1; }

// Runs one bulk transfer on the stream's pipe (IN for reads) and waits for it, returning the byte
// count or -errno. It uses the asynchronous API so that usb_cancel can interrupt it from another
// thread.
ssize_t bulk(usb_pdata *pd, usb_io *io, bool in, char *buf, size_t len) {
  libusb_transfer *t = libusb_alloc_transfer(0);
  if (!t)
    return -ENOMEM;
  int completed = 0;
  {
    // The cancelled check and the submit share io->lock with usb_cancel. Either the cancel comes
    // first and nothing is submitted, or usb_cancel finds io->transfer and cancels it.
    std::lock_guard<std::mutex> g(io->lock);
    if (io->cancelled) {
      libusb_free_transfer(t);
      return -EBADF;
    }
    // A nonzero stall limit replaces the context timeout for this stream; nothing here sets one
    // for pipe 0.
    libusb_fill_bulk_transfer(
        t, pd->hdl, in ? io->pipe->ep_in : io->pipe->ep_out, reinterpret_cast<unsigned char *>(buf),
        static_cast<int>(std::min(len, max_transfer)), transfer_done, &completed,
        io->stall_ms ? io->stall_ms.load() : pd->timeout_ms.load());
    int r = libusb_submit_transfer(t);
    if (r < 0) {
      libusb_free_transfer(t);
      return -map_error(r);
    }
    io->transfer = t;
  }
  bool cancel_sent = false;
  // The loop ends only after transfer_done has run. completed lives on this stack frame and t is
  // freed below, so returning earlier would leave libusb holding dangling pointers. On a hard
  // event error the transfer is cancelled once, and the loop keeps waiting for its callback.
  while (!completed) {
    timeval tv{event_wait_s, 0};
    int r = libusb_handle_events_timeout_completed(pd->usb, &tv, &completed);
    // An interrupted event call is simply retried.
    if (r < 0 && r != LIBUSB_ERROR_INTERRUPTED && !cancel_sent) {
      libusb_cancel_transfer(t);
      cancel_sent = true;
    }
  }
  {
    // Cleared before the free below, so a late usb_cancel finds no transfer.
    std::lock_guard<std::mutex> g(io->lock);
    io->transfer = nullptr;
  }
  ssize_t ret;
  // Maps the final status. A transfer cancelled by usb_cancel or by the error path above reports
  // -EBADF; a timeout reports -ETIMEDOUT.
  switch (t->status) {
  case LIBUSB_TRANSFER_COMPLETED:
    ret = t->actual_length;
    break;
  case LIBUSB_TRANSFER_TIMED_OUT:
    ret = -ETIMEDOUT;
    break;
  case LIBUSB_TRANSFER_CANCELLED:
    ret = -EBADF;
    break;
  case LIBUSB_TRANSFER_STALL:
    ret = -EPIPE;
    break;
  case LIBUSB_TRANSFER_NO_DEVICE:
    ret = -ENODEV;
    break;
  default:
    ret = -EIO;
    break;
  }
  libusb_free_transfer(t);
  return ret;
}

ssize_t usb_write_stream(void *pdata, void *stream, const char *src, size_t len) {
  // libusb takes a non-const buffer; an OUT transfer only sends from it.
  return bulk(static_cast<usb_pdata *>(pdata), static_cast<usb_io *>(stream), false,
              const_cast<char *>(src), len);
}

ssize_t usb_read_stream(void *pdata, void *stream, char *dst, size_t len) {
  return bulk(static_cast<usb_pdata *>(pdata), static_cast<usb_io *>(stream), true, dst, len);
}

// The device sends each reply line as a transfer of its own.
ssize_t usb_read_line(void *pdata, void *stream, char *dst, size_t len) {
  // A reply longer than len arrives as one transfer that doesn't fit. libusb ends it with an
  // overflow status, which bulk reports as -EIO.
  return usb_read_stream(pdata, stream, dst, len);
}

// A stream that went out of step: the device drops what it still has queued
// on the pipe (and any buffer opened on it); pipe 0 is opened again empty.
void usb_discard(void *pdata, void *stream) {
  auto *pd = static_cast<usb_pdata *>(pdata);
  auto *io = static_cast<usb_io *>(stream);
  // A device stream whose pipe was already released has nothing to drop.
  if (!io->pipe)
    return;
  vendor_request(pd, request_close_pipe, io->pipe->id);
  // Only the context stream is reopened; a device's pipe stays closed until its buffer is closed
  // and opened again.
  if (io == &pd->io)
    vendor_request(pd, request_open_pipe, io->pipe->id);
}

// Callbacks the iiod client calls with the pdata given to iiod_client_new (the usb_pdata) and a
// usb_io as the stream.
const iiod_client_ops usb_client_ops = {usb_write_stream, usb_read_stream, usb_read_line,
                                        usb_discard};

// ---- strings ----

// String descriptor `index` in the device's first language: at most 63
// characters, code units above 127 as "?". 0 or -errno.
int read_string(libusb_device_handle *hdl, uint8_t index, std::string *out) {
  unsigned char buf[255];
  // Descriptor 0 lists the supported language ids. The first one, in bytes 2 and 3 little-endian,
  // is used for the real request.
  int r = libusb_get_string_descriptor(hdl, 0, 0, buf, sizeof buf);
  if (r < 0)
    return -map_error(r);
  if (r < 4 || buf[1] != LIBUSB_DT_STRING)
    return -EIO;
  uint16_t lang = static_cast<uint16_t>(buf[2] | buf[3] << 8);
  r = libusb_get_string_descriptor(hdl, index, lang, buf, sizeof buf);
  if (r < 0)
    return -map_error(r);
  // buf[0] is the descriptor's own length; it must not claim more bytes than arrived.
  if (r < 2 || buf[1] != LIBUSB_DT_STRING || buf[0] > r)
    return -EIO;
  out->clear();
  // Walks UTF-16LE code units from byte 2 while a whole unit lies inside that length: a length of
  // 14 gives the six units at bytes 2 to 13. A character outside the 7-bit range comes out as one
  // "?" per unit.
  for (int i = 2; i + 1 < buf[0] && out->size() < max_string; i += 2) {
    unsigned unit = buf[i] | buf[i + 1] << 8;
    out->push_back(unit > 127 ? '?' : static_cast<char>(unit));
  }
  return 0;
}

// ---- device buffer operations ----

void release_pipe(usb_pdata *pd, usb_dev_pdata *dd) {
  // Frees the pipe for the next open. Callers hold pd->lock, which guards in_use.
  if (dd->io.pipe)
    dd->io.pipe->in_use = false;
  dd->io.pipe = nullptr;
}

// Opens a device buffer on a free pipe of its own. The context lock is held throughout, so two
// opens never pick the same pipe. The device lock is taken before the stream is first used.
int open_common(const iio_device *dev, size_t samples, bool cyclic, bool v2) {
  usb_pdata *pd = ctx_of(dev->ctx);
  usb_dev_pdata *dd = dev_of(dev);
  std::lock_guard<std::mutex> cg(pd->lock);
  if (dd->opened)
    return -EBUSY;
  {
    std::lock_guard<std::mutex> g(dd->io.lock);
    // A cancel from an earlier session must not block the new one.
    dd->io.cancelled = false;
  }
  usb_pipe *pipe = nullptr;
  // The first free pipe wins. Pipe 0 is marked in_use at creation, so with three endpoint pairs at
  // most two buffers are open at once.
  for (auto &p : pd->pipes) {
    if (!p.in_use) {
      pipe = &p;
      break;
    }
  }
  // With all pipes taken the result is -EBUSY, the same as for an already open device.
  if (!pipe)
    return -EBUSY;
  pipe->in_use = true;
  // The device side must open the pipe before the client sends anything on it.
  int ret = vendor_request(pd, request_open_pipe, pipe->id);
  if (ret < 0) {
    pipe->in_use = false;
    return ret;
  }
  std::lock_guard<std::mutex> g(dd->lock);
  // Set before the client call, which writes on this stream.
  dd->io.pipe = pipe;
  ret = v2 ? iiod_client_open2_unlocked(pd->client, &dd->io, dev, samples, cyclic)
           : iiod_client_open_unlocked(pd->client, &dd->io, dev, samples, cyclic);
  bool server_open = ret == 0;
  // The device stream gets half the context timeout, the same split usb_set_timeout applies to
  // pipe 0.
  if (ret == 0)
    ret = iiod_client_set_timeout(pd->client, &dd->io, pd->timeout_ms.load() / 2);
  if (ret == 0) {
    dd->opened = true;
    return 0;
  }
  // The server's buffer is closed too, not left open behind a released pipe.
  if (server_open)
    iiod_client_close_unlocked(pd->client, &dd->io, dev);
  // Any failure closes the pipe on the device and frees it locally, leaving the device unopened.
  vendor_request(pd, request_close_pipe, pipe->id);
  release_pipe(pd, dd);
  return ret;
}

int usb_open(const iio_device *dev, size_t samples, bool cyclic) {
  return open_common(dev, samples, cyclic, false);
}
int usb_open2(const iio_device *dev, size_t samples, bool cyclic) {
  return open_common(dev, samples, cyclic, true);
}

// Closes an open device; context and device locks held.
int close_locked(const iio_device *dev, usb_pdata *pd, usb_dev_pdata *dd) {
  // opened is cleared and the pipe released even if the server's close fails; the server's result
  // is still returned.
  int ret = iiod_client_close_unlocked(pd->client, &dd->io, dev);
  dd->opened = false;
  vendor_request(pd, request_close_pipe, dd->io.pipe->id);
  release_pipe(pd, dd);
  return ret;
}

int usb_close(const iio_device *dev) {
  usb_pdata *pd = ctx_of(dev->ctx);
  usb_dev_pdata *dd = dev_of(dev);
  // Context lock before device lock, the same order open_common and usb_shutdown use.
  std::lock_guard<std::mutex> cg(pd->lock);
  std::lock_guard<std::mutex> g(dd->lock);
  if (!dd->opened)
    return -EBADF;
  return close_locked(dev, pd, dd);
}

// Runs transfer(client, stream) under the device lock on the device's pipe.
template <typename Transfer> ssize_t on_pipe(const iio_device *dev, Transfer transfer) {
  usb_dev_pdata *dd = dev_of(dev);
  // Only the device lock is held, so transfers on different devices run in parallel, while an open
  // or close of this device waits for the transfer.
  std::lock_guard<std::mutex> g(dd->lock);
  if (!dd->opened)
    return -EBADF;
  {
    // Cancelled: -EBADF until the next open, before the client's own
    // answer for the stream the cancel broke.
    std::lock_guard<std::mutex> io(dd->io.lock);
    if (dd->io.cancelled)
      return -EBADF;
  }
  // The shared client, driven with this device's stream rather than pipe 0's.
  return transfer(ctx_of(dev->ctx)->client, &dd->io);
}

ssize_t usb_read(const iio_device *dev, void *dst, size_t len, uint32_t *mask, size_t words) {
  return on_pipe(dev, [&](iiod_client *c, void *io) {
    return iiod_client_read_unlocked(c, io, dev, dst, len, mask, words);
  });
}

ssize_t usb_read2(const iio_device *dev, void *dst, size_t len, size_t capacity, uint32_t *mask,
                  size_t words) {
  return on_pipe(dev, [&](iiod_client *c, void *io) {
    return iiod_client_read2_unlocked(c, io, dev, dst, len, capacity, mask, words);
  });
}

ssize_t usb_write(const iio_device *dev, const void *src, size_t len) {
  return on_pipe(dev, [&](iiod_client *c, void *io) {
    return iiod_client_write_unlocked(c, io, dev, src, len);
  });
}

ssize_t usb_write2(const iio_device *dev, const void *src, size_t len) {
  return on_pipe(dev, [&](iiod_client *c, void *io) {
    return iiod_client_write2_unlocked(c, io, dev, src, len);
  });
}

// A buffer transfer that gets nothing for this long ends with -ETIMEDOUT.
int usb_set_stall_limit(const iio_device *dev, unsigned int ms) {
  // Stored atomically and read when bulk fills its next transfer, so a transfer already submitted
  // keeps its old limit. 0 goes back to the context timeout.
  dev_of(dev)->io.stall_ms = ms;
  return 0;
}

// No device lock: reaches the transfer blocked under it.
void usb_cancel(const iio_device *dev) {
  usb_dev_pdata *dd = dev_of(dev);
  // The flag stays set until the next open. The cancel request goes out only for a transfer in
  // flight, and only once.
  std::lock_guard<std::mutex> g(dd->io.lock);
  if (dd->io.transfer && !dd->io.cancelled)
    libusb_cancel_transfer(dd->io.transfer);
  dd->io.cancelled = true;
}

// ---- context operations (pipe 0) ----

int usb_set_timeout(iio_context *ctx, unsigned int timeout_ms) {
  usb_pdata *pd = ctx_of(ctx);
  // The client gets half the value. The full value is kept only if the client accepts it; it then
  // bounds later bulk transfers and device opens.
  int ret = iiod_client_set_timeout(pd->client, &pd->io, timeout_ms / 2);
  if (ret == 0)
    pd->timeout_ms = timeout_ms;
  return ret;
}

// Releases what the context took from the USB library and frees the back
// end's data (the vendor reset goes out first while the device is open).
void free_pdata(usb_pdata *pd, bool reset_pipes) {
  // Each field is checked because usb_create_context calls this from every failure point, with
  // whatever it had set up so far.
  if (pd->hdl) {
    if (reset_pipes)
      vendor_request(pd, request_reset_pipes, 0);
    if (pd->claimed)
      libusb_release_interface(pd->hdl, pd->intrfc);
    libusb_close(pd->hdl);
  }
  if (pd->usb)
    libusb_exit(pd->usb);
  if (pd->client)
    iiod_client_destroy(pd->client);
  delete pd;
}

void free_devices(iio_context *ctx) {
  // Deleting null is a no-op, so a device without data passes through.
  for (auto &dev : ctx->devices) {
    delete dev_of(dev.get());
    // Cleared so nothing reaches the deleted data.
    dev->pdata = nullptr;
  }
}

void usb_shutdown(iio_context *ctx) {
  usb_pdata *pd = ctx_of(ctx);
  // After a shutdown pdata is null, so a second call does nothing.
  if (!pd)
    return;
  // Every open buffer is closed on the server and its pipe released before free_pdata sends the
  // vendor reset.
  for (auto &dev : ctx->devices) {
    usb_dev_pdata *dd = dev_of(dev.get());
    if (!dd)
      continue;
    std::lock_guard<std::mutex> cg(pd->lock);
    std::lock_guard<std::mutex> g(dd->lock);
    if (dd->opened)
      close_locked(dev.get(), pd, dd);
  }
  free_devices(ctx);
  free_pdata(pd, true);
  ctx->pdata = nullptr;
}

// Positional back-end table. Context-level entries come from usb_ctx_ops and use pipe 0; buffer
// entries use the device pipes; null entries are operations this back end leaves out.
const iio_backend_ops usb_ops = {
    nullptr,
    usb_read,
    usb_read2,
    usb_write,
    usb_write2,
    usb_open,
    usb_open2,
    usb_close,
    nullptr,
    nullptr,
    usb_cancel,
    usb_ctx_ops::set_kernel_buffers_count,
    nullptr,
    usb_ctx_ops::read_device_attr,
    usb_ctx_ops::write_device_attr,
    usb_ctx_ops::read_channel_attr,
    usb_ctx_ops::write_channel_attr,
    usb_ctx_ops::get_trigger,
    usb_ctx_ops::set_trigger,
    usb_shutdown,
    usb_ctx_ops::get_version,
    usb_set_timeout,
    usb_set_stall_limit,
    nullptr, // set_read_ahead: chunks are only read when asked
};

// Sets errno and returns null, the error convention of the context constructors below.
iio_context *fail(int err) {
  errno = err;
  return nullptr;
}

// Finds the interface's first alternate setting and makes a pipe of each
// endpoint pair (IN then OUT). 0, -EINVAL or the mapped error.
int read_pipes(usb_pdata *pd) {
  libusb_config_descriptor *cfg = nullptr;
  int r = libusb_get_active_config_descriptor(libusb_get_device(pd->hdl), &cfg);
  if (r < 0)
    return -map_error(r);
  const libusb_interface_descriptor *alt = nullptr;
  for (int i = 0; i < cfg->bNumInterfaces; ++i) {
    const libusb_interface &itf = cfg->interface[i];
    // Only setting 0 of the interface numbered pd->intrfc is used.
    if (itf.num_altsetting > 0 && itf.altsetting[0].bInterfaceNumber == pd->intrfc) {
      alt = &itf.altsetting[0];
      break;
    }
  }
  int ret = 0;
  // Endpoints are paired, so their count must be even and at least two.
  if (!alt || alt->bNumEndpoints < 2 || alt->bNumEndpoints % 2 != 0) {
    ret = -EINVAL;
  } else {
    try {
      // Endpoints e and e+1 form pipe e/2, so endpoints 2 and 3 become pipe 1. A pair in the wrong
      // directions stops with -EINVAL, and the caller then drops the context.
      for (int e = 0; e + 1 < alt->bNumEndpoints; e += 2) {
        const uint8_t in = alt->endpoint[e].bEndpointAddress;
        const uint8_t out = alt->endpoint[e + 1].bEndpointAddress;
        if (!(in & LIBUSB_ENDPOINT_IN) || (out & LIBUSB_ENDPOINT_IN)) {
          ret = -EINVAL;
          break;
        }
        usb_pipe p;
        p.ep_in = in;
        p.ep_out = out;
        p.id = static_cast<uint16_t>(e / 2);
        pd->pipes.push_back(p);
      }
    } catch (const std::bad_alloc &) {
      ret = -ENOMEM;
    }
  }
  libusb_free_config_descriptor(cfg);
  return ret;
}

// Opens the device at bus/address: the first listed one whose open does not
// answer "not supported". 0 or -errno.
int open_device(usb_pdata *pd, unsigned bus, unsigned address) {
  libusb_device **list = nullptr;
  ssize_t n = libusb_get_device_list(pd->usb, &list);
  if (n < 0)
    return -map_error(static_cast<int>(n));
  // Stays -ENODEV when no listed device has this bus and address. Any other open failure is also
  // reported as -ENODEV rather than its mapped code.
  int ret = -ENODEV;
  for (ssize_t i = 0; i < n; ++i) {
    if (libusb_get_bus_number(list[i]) != bus || libusb_get_device_address(list[i]) != address)
      continue;
    int r = libusb_open(list[i], &pd->hdl);
    if (r == LIBUSB_ERROR_NOT_SUPPORTED)
      continue;
    ret = r < 0 ? -ENODEV : 0;
    break;
  }
  // Drops the list's references; the opened handle keeps its own device alive.
  libusb_free_device_list(list, 1);
  return ret;
}

int add_string_attr(iio_context *ctx, usb_pdata *pd, const char *name, uint8_t index) {
  // Index 0 means the device has no such string, and the attribute is left out.
  if (!index)
    return 0;
  std::string text;
  int ret = read_string(pd->hdl, index, &text);
  return ret < 0 ? ret : iio_context_add_attr(ctx, name, text.c_str());
}

int add_attributes(iio_context *ctx, usb_pdata *pd, unsigned bus, unsigned address) {
  char text[64];
  // Cut to uri_size bytes; with parts up to 255, as parse_location allows, the whole uri fits.
  snprintf(text, uri_size, "usb:%d.%d.%u", static_cast<int>(bus), static_cast<int>(address),
           static_cast<unsigned>(pd->intrfc));
  int ret = iio_context_add_attr(ctx, "uri", text);
  libusb_device_descriptor desc;
  // Each step runs only if all earlier ones succeeded, so the first error is the one returned.
  if (ret == 0) {
    int r = libusb_get_device_descriptor(libusb_get_device(pd->hdl), &desc);
    ret = r < 0 ? -map_error(r) : 0;
  }
  if (ret == 0) {
    snprintf(text, sizeof text, "%04hx", desc.idVendor);
    ret = iio_context_add_attr(ctx, "usb,idVendor", text);
  }
  if (ret == 0) {
    snprintf(text, sizeof text, "%04hx", desc.idProduct);
    ret = iio_context_add_attr(ctx, "usb,idProduct", text);
  }
  if (ret == 0) {
    // The USB release comes from bcdUSB's two upper nibbles: 0x0210 gives "2.1".
    snprintf(text, sizeof text, "%1hhx.%1hhx", static_cast<unsigned char>((desc.bcdUSB >> 8) & 0xf),
             static_cast<unsigned char>((desc.bcdUSB >> 4) & 0xf));
    ret = iio_context_add_attr(ctx, "usb,release", text);
  }
  if (ret == 0)
    ret = add_string_attr(ctx, pd, "usb,vendor", desc.iManufacturer);
  if (ret == 0)
    ret = add_string_attr(ctx, pd, "usb,product", desc.iProduct);
  if (ret == 0)
    ret = add_string_attr(ctx, pd, "usb,serial", desc.iSerialNumber);
  if (ret == 0) {
    const libusb_version *v = libusb_get_version();
    // libusb's four version numbers followed by its release-candidate suffix.
    snprintf(text, sizeof text, "%i.%i.%i.%i%s", v->major, v->minor, v->micro, v->nano, v->rc);
    ret = iio_context_add_attr(ctx, "usb,libusb", text);
  }
  return ret;
}

// "B.A" or "B.A.I", each a decimal number from 0 to 255 starting with a digit.
bool parse_number(const char *&p, unsigned *out) {
  // Leading zeros are kept, so "007" is 7. The value is rejected as soon as it passes 255, so
  // "256" or a long run of digits fails.
  if (*p < '0' || *p > '9')
    return false;
  unsigned v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + static_cast<unsigned>(*p++ - '0');
    if (v > 255)
      return false;
  }
  *out = v;
  return true;
}

// Without a third part the interface is 0: "3.7" gives bus 3, address 7, interface 0. "3.7." fails
// because a digit must follow each dot.
bool parse_location(const char *p, unsigned *bus, unsigned *address, unsigned *intrfc) {
  *intrfc = 0;
  if (!parse_number(p, bus) || *p++ != '.' || !parse_number(p, address))
    return false;
  if (*p == '\0')
    return true;
  return *p++ == '.' && parse_number(p, intrfc) && *p == '\0';
}

// "vid:pid", "vid:*" (hexadecimal, at most 0xffff; an empty or zero id
// matches any). 0 or -EINVAL.
int parse_filter(const char *filter, unsigned *vid, unsigned *pid) {
  *vid = *pid = 0;
  // A null filter matches every device.
  if (!filter)
    return 0;
  // An empty run of digits reads as 0, so ":1234" matches any vendor.
  auto hex = [](const char *&p, unsigned *out) {
    unsigned v = 0;
    while (isxdigit(static_cast<unsigned char>(*p))) {
      char c = static_cast<char>(tolower(static_cast<unsigned char>(*p++)));
      v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
      if (v > 0xffff)
        return false;
    }
    *out = v;
    return true;
  };
  const char *p = filter;
  if (!hex(p, vid) || *p++ != ':')
    return -EINVAL;
  // "12ab:*" gives vid 0x12ab and pid 0, which matches any product. Anything after the star is
  // rejected.
  if (*p == '*')
    return p[1] == '\0' ? 0 : -EINVAL;
  if (!hex(p, pid) || *p != '\0')
    return -EINVAL;
  return 0;
}

// The interface number by which a device is listed, or -1: the first
// interface with a setting named "QM_DAQ" decides, and only its setting 0
// counts.
int product_interface(libusb_device *dev, libusb_device_handle *hdl) {
  libusb_config_descriptor *cfg = nullptr;
  if (libusb_get_active_config_descriptor(dev, &cfg) < 0)
    return -1;
  int found = -1;
  bool decided = false;
  // Stops at the first named setting that matches or whose name can't be read; settings without a
  // name string are skipped.
  for (int i = 0; i < cfg->bNumInterfaces && !decided; ++i) {
    const libusb_interface &itf = cfg->interface[i];
    for (int a = 0; a < itf.num_altsetting && !decided; ++a) {
      const libusb_interface_descriptor &alt = itf.altsetting[a];
      if (!alt.iInterface)
        continue;
      std::string name;
      if (read_string(hdl, alt.iInterface, &name) < 0) {
        decided = true; // an unreadable name skips the device
        break;
      }
      // Compared with its terminating zero: an exact match.
      if (strcmp(name.c_str(), interface_name) != 0 || name.size() != sizeof(interface_name) - 1)
        continue;
      decided = true;
      // A match on a setting other than 0 also ends the search, but the device then stays
      // unlisted.
      if (a == 0)
        found = alt.bInterfaceNumber;
    }
  }
  libusb_free_config_descriptor(cfg);
  return found;
}

std::string string_or_empty(libusb_device_handle *hdl, uint8_t index) {
  std::string text;
  // A missing or unreadable string becomes empty, and the scan description shows it as an empty
  // field.
  if (!index || read_string(hdl, index, &text) < 0)
    return {};
  return text;
}

} // namespace

iio_context *usb_create_context(unsigned bus, unsigned address, unsigned intrfc) {
  // Allocated without exceptions; every failure below goes back to the caller as null with errno
  // set.
  auto *pd = new (std::nothrow) usb_pdata;
  if (!pd)
    return fail(ENOMEM);
  pd->intrfc = static_cast<uint16_t>(intrfc);
  // The client gets pd as pdata, which each usb_client_ops callback casts back.
  pd->client = iiod_client_new(pd, &usb_client_ops);
  if (!pd->client) {
    delete pd;
    return fail(ENOMEM);
  }
  // Frees everything acquired so far and sets errno. reset is true only after pipe 0 is open and
  // context creation has failed, so the device's pipes get reset on the way out.
  auto drop = [pd](int err, bool reset) {
    free_pdata(pd, reset);
    return fail(err);
  };
  int r = libusb_init(&pd->usb);
  if (r < 0) {
    // Cleared so free_pdata doesn't call libusb_exit on a failed session.
    pd->usb = nullptr;
    return drop(map_error(r), false);
  }
  int ret = open_device(pd, bus, address);
  if (ret < 0)
    return drop(-ret, false);
  // On failure claimed is still false, so free_pdata closes the handle without releasing the
  // interface.
  r = libusb_claim_interface(pd->hdl, intrfc);
  if (r < 0)
    return drop(map_error(r), false);
  pd->claimed = true;
  ret = read_pipes(pd);
  if (ret < 0)
    return drop(-ret, false);
  // Pipe 0 is reserved for the context's commands; device buffers take the others.
  pd->pipes[0].in_use = true;
  pd->io.pipe = &pd->pipes[0];

  // The device's pipes are reset first, then pipe 0 is opened for the commands that follow.
  ret = vendor_request(pd, request_reset_pipes, 0);
  if (ret == 0)
    ret = vendor_request(pd, request_open_pipe, 0);
  if (ret < 0)
    return drop(-ret, false);

  // Reads the context description over pipe 0; on failure its errno is passed on.
  iio_context *ctx = iiod_client_create_context(pd->client, &pd->io);
  if (!ctx)
    return drop(errno, true);
  ctx->name = "usb";
  ctx->ops = &usb_ops;
  // Set before the device loop so that usb_shutdown, on the failure path, finds the back-end data.
  ctx->pdata = pd;
  ret = 0;
  for (auto &dev : ctx->devices) {
    // Each device gets its own stream data; a failed allocation stops the loop and leads to
    // shutdown below.
    dev->pdata = new (std::nothrow) usb_dev_pdata;
    if (!dev->pdata) {
      ret = -ENOMEM;
      break;
    }
  }
  if (ret == 0) {
    try {
      ret = add_attributes(ctx, pd, bus, address);
    } catch (const std::bad_alloc &) {
      ret = -ENOMEM;
    }
  }
  if (ret == 0)
    ret = iio_context_init(ctx);
  if (ret < 0) {
    // Closes whatever was opened, resets the pipes and frees the back-end data before the context
    // itself is deleted.
    usb_shutdown(ctx);
    delete ctx;
    return fail(-ret);
  }
  return ctx;
}

iio_context *usb_create_context_from_uri(const char *uri) {
  if (!uri || strncmp(uri, "usb:", 4) != 0)
    return fail(EINVAL);
  std::string location;
  try {
    // A bare "usb:" scans without a filter and needs exactly one matching device; none or several
    // give ENXIO.
    if (uri[4] == '\0') {
      iio_scan_result scan;
      if (usb_context_scan(&scan, nullptr) < 0)
        return fail(EINVAL);
      if (scan.info.size() != 1)
        return fail(ENXIO);
      // Drops "usb:" from the scanned uri, leaving "B.A.I".
      location = scan.info[0]->uri->substr(4);
    } else {
      location = uri + 4;
    }
  } catch (const std::bad_alloc &) {
    return fail(ENOMEM);
  }
  unsigned bus, address, intrfc;
  if (!parse_location(location.c_str(), &bus, &address, &intrfc))
    return fail(EINVAL);
  return usb_create_context(bus, address, intrfc);
}

// Lists matching devices with a libusb session of its own, opened and closed here. Devices whose
// descriptor can't be read, or which can't be opened, are skipped; only an allocation failure
// stops the scan.
int usb_context_scan(iio_scan_result *scan, const char *filter) {
  unsigned vid, pid;
  if (parse_filter(filter, &vid, &pid) < 0)
    return -EINVAL;
  libusb_context *usb = nullptr;
  int r = libusb_init(&usb);
  if (r < 0)
    return -map_error(r);
  libusb_device **list = nullptr;
  ssize_t n = libusb_get_device_list(usb, &list);
  if (n < 0) {
    libusb_exit(usb);
    return -map_error(static_cast<int>(n));
  }
  int ret = 0;
  for (ssize_t i = 0; i < n && ret == 0; ++i) {
    libusb_device_descriptor desc;
    if (libusb_get_device_descriptor(list[i], &desc) < 0)
      continue;
    // A zero vid or pid matches any value.
    if ((vid && desc.idVendor != vid) || (pid && desc.idProduct != pid))
      continue;
    libusb_device_handle *hdl = nullptr;
    if (libusb_open(list[i], &hdl) < 0)
      continue;
    int intrfc = product_interface(list[i], hdl);
    if (intrfc >= 0) {
      char uri[uri_size];
      char description[description_size];
      // Each part is below 256, so the text fits its 16 bytes.
      snprintf(uri, sizeof uri, "usb:%d.%d.%u", libusb_get_bus_number(list[i]),
               libusb_get_device_address(list[i]),
               static_cast<unsigned>(static_cast<uint8_t>(intrfc)));
      // Each string is at most 63 characters; the whole description is cut at description_size.
      std::string vendor = string_or_empty(hdl, desc.iManufacturer);
      std::string model = string_or_empty(hdl, desc.iProduct);
      std::string serial = string_or_empty(hdl, desc.iSerialNumber);
      snprintf(description, sizeof description, "%04x:%04x (%s) Model=%s MachineId=%s",
               desc.idVendor, desc.idProduct, vendor.c_str(), model.c_str(), serial.c_str());
      try {
        iio_context_info *info = iio_scan_result_add(scan);
        info->uri = uri;
        info->description = description;
      } catch (const std::bad_alloc &) {
        ret = -ENOMEM;
      }
    }
    libusb_close(hdl);
  }
  libusb_free_device_list(list, 1);
  libusb_exit(usb);
  return ret;
}
