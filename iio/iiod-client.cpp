// iiod protocol client: command texts, reply parsing and stream bookkeeping.
#include "iio/iiod-client.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>

// Per-context client state. pdata and ops are passed to every transport call. lock serializes
// whole command exchanges. broken_lock guards only the broken list, so a stream can be tested or
// marked while another thread holds lock for a long transfer, and mark_broken can run inside a
// locked exchange without taking lock twice.
struct iiod_client {
  void *pdata = nullptr;
  const iiod_client_ops *ops = nullptr;
  std::mutex lock;
  std::mutex broken_lock;
  // Stream handles that are out of step, compared by pointer value. mark_broken lists each at most
  // once, and clear_broken drops it when open/open2 start over on that stream.
  std::vector<void *> broken;
};

namespace {

constexpr size_t cmd_size = 1024;
// Holds one reply line for read_integer_raw; a line that fills all of it without a line feed
// counts as too long.
constexpr size_t line_size = 1024;
constexpr size_t version_size = 256;
// Replies up to this size that do not fit the caller's space are read away;
// a larger announcement is not believed and ends the stream.
constexpr uint64_t max_drain = 64u * 1024u * 1024u;
// A "READBUF2" length line that is too long is read again at most this often.
constexpr int readbuf2_retries = 3;

// Scoped hold of the client lock for one exchange. Copies are deleted, so only one object ever
// unlocks the lock it took.
class locked {
public:
  explicit locked(iiod_client *c) : c_(c) { c_->lock.lock(); }
  ~locked() { c_->lock.unlock(); }
  locked(const locked &) = delete;
  locked &operator=(const locked &) = delete;

private:
  iiod_client *c_;
};

// Lists the stream once, then calls the optional discard hook. A stream already listed returns
// early, so repeated failures do not discard it again. If push_back runs out of memory, the stream
// is not listed but is still discarded, and a later mark would discard it again. The hook runs
// after broken_lock is released, so it may query the broken state without blocking on that mutex.
void mark_broken(iiod_client *c, void *stream) {
  {
    std::lock_guard<std::mutex> g(c->broken_lock);
    if (std::find(c->broken.begin(), c->broken.end(), stream) != c->broken.end())
      return;
    try {
      c->broken.push_back(stream);
    } catch (const std::bad_alloc &) {
      // still discarded below, so nothing late can be read
    }
  }
  if (c->ops->discard)
    c->ops->discard(c->pdata, stream);
}

bool is_broken(iiod_client *c, void *stream) {
  std::lock_guard<std::mutex> g(c->broken_lock);
  return std::find(c->broken.begin(), c->broken.end(), stream) != c->broken.end();
}

void clear_broken(iiod_client *c, void *stream) {
  std::lock_guard<std::mutex> g(c->broken_lock);
  c->broken.erase(std::remove(c->broken.begin(), c->broken.end(), stream), c->broken.end());
}

// A failed transfer: the stream is out of step from here on.
ssize_t transport_error(iiod_client *c, void *stream, ssize_t ret) {
  // Zero is the closed-stream case of the ops contract; mapping it to -EPIPE keeps every returned
  // error negative.
  if (ret == 0)
    ret = -EPIPE;
  mark_broken(c, stream);
  return ret;
}

// Moves len bytes by step(done, left), the back end's read or write at offset
// done; again on -EINTR. len, or the transport error.
template <typename Step> ssize_t transfer_all(iiod_client *c, void *stream, size_t len, Step step) {
  // Example: len 10, and step returns 4, then -EINTR, then 6. done goes 0, 4, 4, 10 and 10 is
  // returned. A short step is not an error; only zero or a negative other than -EINTR ends the
  // loop, and that breaks the stream.
  size_t done = 0;
  while (done < len) {
    ssize_t ret = step(done, len - done);
    if (ret == -EINTR)
      continue;
    if (ret <= 0)
      return transport_error(c, stream, ret);
    // Clamped so a back end reporting more than it was asked for cannot push done past len, which
    // would make len - done wrap.
    done += std::min(static_cast<size_t>(ret), len - done);
  }
  return static_cast<ssize_t>(done);
}

ssize_t write_all(iiod_client *c, void *stream, const void *src, size_t len) {
  const char *p = static_cast<const char *>(src);
  return transfer_all(c, stream, len, [&](size_t done, size_t left) {
    return c->ops->write(c->pdata, stream, p + done, left);
  });
}

ssize_t read_all(iiod_client *c, void *stream, void *dst, size_t len) {
  char *p = static_cast<char *>(dst);
  return transfer_all(c, stream, len, [&](size_t done, size_t left) {
    return c->ops->read(c->pdata, stream, p + done, left);
  });
}

// Sends a command line on a stream that is still in step; 0 or -errno.
int send_command(iiod_client *c, void *stream, const char *cmd) {
  // Checked first, so nothing is written to a stream whose earlier exchange was left partly
  // unread, and discard is not triggered again.
  if (is_broken(c, stream))
    return -EPIPE;
  ssize_t ret = write_all(c, stream, cmd, strlen(cmd));
  return ret < 0 ? static_cast<int>(ret) : 0;
}

// Reads len bytes away in pieces; 0 or a transport error.
ssize_t drain(iiod_client *c, void *stream, uint64_t len) {
  // A length above max_drain is not read at all; the stream is broken instead, so a wild
  // announcement cannot keep the caller reading.
  if (len > max_drain) {
    mark_broken(c, stream);
    return -EIO;
  }
  char scratch[4096];
  // Example: 10000 bytes are read as 4096, 4096 and 1808.
  while (len > 0) {
    size_t piece = static_cast<size_t>(std::min<uint64_t>(len, sizeof(scratch)));
    ssize_t ret = read_all(c, stream, scratch, piece);
    if (ret < 0)
      return ret;
    len -= piece;
  }
  return 0;
}

// A reply of len bytes that cannot be taken: read away, then -EIO (or the
// transport error).
ssize_t reject(iiod_client *c, void *stream, uint64_t len) {
  // The announced bytes are consumed before -EIO is returned, so the next reply starts in step and
  // the stream stays usable. Only a failed or oversized drain breaks it.
  ssize_t d = drain(c, stream, len);
  return d < 0 ? d : -EIO;
}

ssize_t read_line(iiod_client *c, void *stream, char *dst, size_t len) {
  for (;;) {
    // -EINTR is retried. Zero or any other negative breaks the stream.
    ssize_t ret = c->ops->read_line(c->pdata, stream, dst, len);
    if (ret == -EINTR)
      continue;
    if (ret <= 0)
      return transport_error(c, stream, ret);
    // A back end that claims more than len bytes has broken its contract, so the stream is treated
    // as lost.
    if (static_cast<size_t>(ret) > len)
      return transport_error(c, stream, -EIO);
    return ret;
  }
}

// Parse outcome kept apart from the error code, so read2_length can retry an over-long line where
// read_integer breaks the stream at once.
enum class framing { none, bad };

// Reads a decimal integer line, skipping empty lines. A malformed line (no
// digits: -EINVAL; a full buffer without a line feed: -EIO) sets *how to bad
// and leaves it to the caller whether the stream is lost.
int read_integer_raw(iiod_client *c, void *stream, long long *value, framing *how) {
  char buf[line_size];
  *how = framing::none;
  for (;;) {
    ssize_t n = read_line(c, stream, buf, sizeof(buf));
    if (n < 0)
      return static_cast<int>(n);
    const char *p = buf;
    const char *end = buf + n;
    // Leading CR and LF are skipped, and a line holding nothing else is read past rather than
    // parsed.
    while (p < end && (*p == '\n' || *p == '\r'))
      ++p;
    if (p == end)
      continue;
    const char *eol = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
    // With no line feed and the buffer full, the line is longer than line_size and unusable.
    // Otherwise the bytes one transfer delivered are parsed as they stand.
    if (!eol) {
      if (static_cast<size_t>(n) == sizeof(buf)) {
        *how = framing::bad;
        return -EIO;
      }
      eol = end;
    }
    // Only the bytes up to the line feed go to the parser; anything after it in buf is ignored.
    if (iio_parse_ll(p, eol, 10, value) < 0) {
      *how = framing::bad;
      return -EINVAL;
    }
    return 0;
  }
}

// Transport errors are already marked by read_line; this adds the malformed-line case.
int read_integer(iiod_client *c, void *stream, long long *value) {
  framing how;
  int ret = read_integer_raw(c, stream, value, &how);
  if (how == framing::bad)
    mark_broken(c, stream);
  return ret;
}

// An integer reply as an int result.
int narrow(long long value) {
  if (value < INT_MIN || value > INT_MAX)
    return -EINVAL;
  return static_cast<int>(value);
}

// Sends cmd, then reads one integer. The caller decides what the value means, since for READ,
// GETTRIG or PRINT a non-negative value is the length of bytes that follow.
int exec_ll(iiod_client *c, void *stream, const char *cmd, long long *value) {
  int ret = send_command(c, stream, cmd);
  if (ret < 0)
    return ret;
  return read_integer(c, stream, value);
}

// For commands whose whole answer is one int status.
int exec(iiod_client *c, void *stream, const char *cmd) {
  long long value;
  int ret = exec_ll(c, stream, cmd, &value);
  return ret < 0 ? ret : narrow(value);
}

// Reads the mask line (8 hex digits per word, highest word first, line feed)
// into mask, sized to words. -EIO when it does not parse; the bytes are read
// in any case. Without memory the line stays unread and the stream is lost.
int read_mask(iiod_client *c, void *stream, std::vector<uint32_t> &mask, size_t words) {
  std::string text;
  try {
    // Both buffers are sized before any I/O. An allocation failure therefore leaves the mask line
    // unread, and the stream has to be broken.
    mask.assign(words, 0);
    text.resize(words * 8 + 1);
  } catch (const std::bad_alloc &) {
    mark_broken(c, stream);
    return -ENOMEM;
  }
  // words * 8 + 1 bytes: the hex groups plus the trailing line feed, whose value is not checked.
  // With words 0 only that one byte is read.
  ssize_t ret = read_all(c, stream, text.data(), text.size());
  if (ret < 0)
    return static_cast<int>(ret);
  // Group i holds word words-1-i. Example: "0000000300000001\n" with words 2 gives mask[1] = 3 and
  // mask[0] = 1.
  for (size_t i = 0; i < words; ++i) {
    const char *group = text.data() + i * 8;
    long long value;
    const char *stop;
    // Every character must be a hex digit before parsing, so signs, spaces or prefixes are
    // refused. stop must also reach the group's end.
    if (!std::all_of(group, group + 8,
                     [](char ch) { return isxdigit(static_cast<unsigned char>(ch)); }) ||
        iio_parse_ll(group, group + 8, 16, &value, &stop) < 0 || stop != group + 8)
      return -EIO;
    mask[words - 1 - i] = static_cast<uint32_t>(value);
  }
  return 0;
}

// A null attr sends an empty name field.
const char *or_empty(const char *s) { return s ? s : ""; }

// Checks the attribute name and formats the command; 0 or -errno.
int attr_command(char *cmd, const iio_device *dev, const iio_channel *chn, const char *attr,
                 iio_attr_type type, bool write, size_t len) {
  // A named attribute must exist in the channel's list, or in the device list chosen by type. A
  // missing one gives -ENOENT and an unknown type -EINVAL, both before anything is sent.
  if (attr) {
    const char *found = nullptr;
    if (chn) {
      found = iio_channel_find_attr(chn, attr);
    } else {
      switch (type) {
      case IIO_ATTR_TYPE_DEVICE:
        found = find_attr_name(dev->attrs, attr);
        break;
      case IIO_ATTR_TYPE_DEBUG:
        found = find_attr_name(dev->debug_attrs, attr);
        break;
      case IIO_ATTR_TYPE_BUFFER:
        found = find_attr_name(dev->buffer_attrs, attr);
        break;
      default:
        return -EINVAL;
      }
    }
    if (!found)
      return -ENOENT;
    attr = found; // "<channel name>_<attr>" goes out as the attribute's own name
  }
  const char *id = dev->id.c_str();
  const char *name = or_empty(attr);
  unsigned long long size = len;
  int ret;
  if (chn) {
    const char *dir = chn->is_output ? "OUTPUT" : "INPUT";
    ret = write
              ? iio_snprintf(cmd, cmd_size, "WRITE %s %s %s %s %llu\r\n", id, dir, chn->id.c_str(),
                             name, size)
              : iio_snprintf(cmd, cmd_size, "READ %s %s %s %s\r\n", id, dir, chn->id.c_str(), name);
  } else {
    // Example: writing 3 bytes to debug attribute "x" of device "dev0" formats "WRITE dev0 DEBUG x
    // 3\r\n". A channel attribute adds the direction and channel id instead of the kind.
    const char *kind = type == IIO_ATTR_TYPE_DEBUG    ? "DEBUG "
                       : type == IIO_ATTR_TYPE_BUFFER ? "BUFFER "
                                                      : "";
    // The type is checked again because the lookup above runs only for a non-null attr. For
    // channel attributes the type is not looked at.
    if (type != IIO_ATTR_TYPE_DEVICE && type != IIO_ATTR_TYPE_DEBUG && type != IIO_ATTR_TYPE_BUFFER)
      return -EINVAL;
    ret = write ? iio_snprintf(cmd, cmd_size, "WRITE %s %s%s %llu\r\n", id, kind, name, size)
                : iio_snprintf(cmd, cmd_size, "READ %s %s%s\r\n", id, kind, name);
  }
  return ret < 0 ? ret : 0;
}

int open_command(iiod_client *c, void *stream, const iio_device *dev, size_t samples, bool cyclic,
                 const char *verb) {
  char cmd[cmd_size];
  int len = iio_snprintf(cmd, sizeof(cmd), "%s %s %llu ", verb, dev->id.c_str(),
                         static_cast<unsigned long long>(samples));
  if (len < 0)
    return -ENOMEM;
  size_t pos = static_cast<size_t>(len);
  for (size_t i = dev->mask.size(); i-- > 0;) {
    int n = iio_snprintf(cmd + pos, sizeof(cmd) - pos, "%08" PRIx32, dev->mask[i]);
    if (n < 0)
      return -ENOMEM;
    pos += static_cast<size_t>(n);
  }
  int n = iio_snprintf(cmd + pos, sizeof(cmd) - pos, "%s", cyclic ? " CYCLIC\r\n" : "\r\n");
  if (n < 0)
    return -ENOMEM;
  // Cleared just before sending; otherwise send_command would refuse with -EPIPE on a stream
  // broken in an earlier session. Only open/open2 clear the mark.
  clear_broken(c, stream);
  return exec(c, stream, cmd);
}

// Sends "<verb> <device id> <length>"; 0 or -errno.
int send_transfer_command(iiod_client *c, void *stream, const char *verb, const iio_device *dev,
                          size_t len) {
  char cmd[cmd_size];
  int ret = iio_snprintf(cmd, sizeof(cmd), "%s %s %llu\r\n", verb, dev->id.c_str(),
                         static_cast<unsigned long long>(len));
  if (ret < 0)
    return ret;
  return send_command(c, stream, cmd);
}

// Exchange: command line, a status integer, the payload, then the count accepted. A negative first
// answer returns before any payload is sent, so the stream stays in step. A failed payload write
// breaks it.
ssize_t write_buffer(iiod_client *c, void *stream, const iio_device *dev, const void *src,
                     size_t len, const char *verb) {
  int ret = send_transfer_command(c, stream, verb, dev, len);
  if (ret < 0)
    return ret;
  long long value;
  ret = read_integer(c, stream, &value);
  if (ret < 0)
    return ret;
  if (value < 0)
    return narrow(value);
  ssize_t w = write_all(c, stream, src, len);
  if (w < 0)
    return w;
  ret = read_integer(c, stream, &value);
  if (ret < 0)
    return ret;
  if (value < 0)
    return narrow(value);
  // The bytes the server accepted: fewer are sent again by the caller, more
  // than were offered is a broken reply.
  if (static_cast<unsigned long long>(value) > len)
    return -EIO;
  return static_cast<ssize_t>(value);
}

} // namespace

iiod_client *iiod_client_new(void *pdata, const iiod_client_ops *ops) {
  // Allocation failure is reported through errno, as the header promises, rather than by an
  // exception.
  auto *c = new (std::nothrow) iiod_client;
  if (!c) {
    errno = ENOMEM;
    return nullptr;
  }
  c->pdata = pdata;
  c->ops = ops;
  return c;
}

void iiod_client_destroy(iiod_client *client) { delete client; }

// The same mutex that locked takes. Calling a command that locks while holding it would lock a
// non-recursive std::mutex twice from one thread.
void iiod_client_mutex_lock(iiod_client *client) { client->lock.lock(); }
void iiod_client_mutex_unlock(iiod_client *client) { client->lock.unlock(); }

// Takes only broken_lock, so it can be called while another thread runs an exchange.
bool iiod_client_stream_broken(iiod_client *client, void *stream) {
  return is_broken(client, stream);
}
void iiod_client_break_stream(iiod_client *client, void *stream) { mark_broken(client, stream); }

// Only the command and the line read happen under the lock; parsing works on the local copy. The
// reply is the major number, a separator, the minor number, a separator and at least 8 more bytes;
// the separator characters are not checked. Example: "1.2.1234567\n" gives 1, 2 and tag "1234567".
int iiod_client_get_version(iiod_client *client, void *stream, unsigned int *major,
                            unsigned int *minor, char git_tag[8]) {
  char buf[version_size];
  ssize_t n;
  {
    locked g(client);
    int ret = send_command(client, stream, "VERSION\r\n");
    if (ret < 0)
      return ret;
    n = read_line(client, stream, buf, sizeof(buf));
    if (n < 0)
      return static_cast<int>(n);
  }
  const char *end = buf + n;
  long long maj, min;
  const char *stop;
  // stop + 1 >= end refuses a line that ends right after the major number.
  if (iio_parse_ll(buf, end, 10, &maj, &stop) < 0 || maj < 0 || maj > UINT_MAX || stop + 1 >= end)
    return -EIO;
  if (iio_parse_ll(stop + 1, end, 10, &min, &stop) < 0 || min < 0 || min > UINT_MAX)
    return -EIO;
  const char *tag = stop + 1;
  // At least 8 bytes must follow the second separator: up to 7 tag characters and the line end.
  if (tag > end || end - tag < 8)
    return -EIO;
  if (major)
    *major = static_cast<unsigned int>(maj);
  if (minor)
    *minor = static_cast<unsigned int>(min);
  if (git_tag) {
    size_t len = 0;
    // At most 7 characters are taken, stopping at CR or LF and never at the final byte, so
    // git_tag[len] stays within its 8 bytes.
    while (len < 7 && tag + len < end - 1 && tag[len] != '\r' && tag[len] != '\n')
      ++len;
    memcpy(git_tag, tag, len);
    git_tag[len] = '\0';
  }
  return 0;
}

// Reply: a length n, then n name bytes and a line feed. Zero means no trigger is set.
int iiod_client_get_trigger(iiod_client *client, void *stream, const iio_device *dev,
                            const iio_device **trigger) {
  char cmd[cmd_size];
  int ret = iio_snprintf(cmd, sizeof(cmd), "GETTRIG %s\r\n", dev->id.c_str());
  if (ret < 0)
    return ret;
  char name[1025];
  long long n;
  {
    locked g(client);
    ret = exec_ll(client, stream, cmd, &n);
    if (ret < 0)
      return ret;
    if (n < 0)
      return narrow(n);
    if (n == 0) {
      *trigger = nullptr;
      return 0;
    }
    // n + 1 bytes of 1025 and more would overflow name, so they are drained and -EIO returned.
    if (n >= 1024)
      return static_cast<int>(reject(client, stream, static_cast<uint64_t>(n) + 1));
    ssize_t r = read_all(client, stream, name, static_cast<size_t>(n) + 1);
    if (r < 0)
      return static_cast<int>(r);
  }
  // The name is not NUL-terminated, so the view is bounded by n. It is matched after the lock is
  // released, against trigger devices of the same context; no match gives -ENXIO.
  std::string_view wanted(name, static_cast<size_t>(n));
  for (const auto &d : dev->ctx->devices) {
    if (iio_device_is_trigger(d.get()) && *d->name == wanted) {
      *trigger = d.get();
      return 0;
    }
  }
  return -ENXIO;
}

int iiod_client_set_trigger(iiod_client *client, void *stream, const iio_device *dev,
                            const iio_device *trigger) {
  char cmd[cmd_size];
  // Without a trigger the command carries only the device id.
  int ret = trigger ? iio_snprintf(cmd, sizeof(cmd), "SETTRIG %s %s\r\n", dev->id.c_str(),
                                   trigger->id.c_str())
                    : iio_snprintf(cmd, sizeof(cmd), "SETTRIG %s\r\n", dev->id.c_str());
  if (ret < 0)
    return ret;
  locked g(client);
  return exec(client, stream, cmd);
}

int iiod_client_set_kernel_buffers_count(iiod_client *client, void *stream, const iio_device *dev,
                                         unsigned int count) {
  char cmd[cmd_size];
  int ret = iio_snprintf(cmd, sizeof(cmd), "SET %s BUFFERS_COUNT %u\r\n", dev->id.c_str(), count);
  if (ret < 0)
    return ret;
  locked g(client);
  return exec(client, stream, cmd);
}

int iiod_client_set_timeout(iiod_client *client, void *stream, unsigned int timeout_ms) {
  char cmd[cmd_size];
  int ret = iio_snprintf(cmd, sizeof(cmd), "TIMEOUT %u\r\n", timeout_ms);
  if (ret < 0)
    return ret;
  locked g(client);
  return exec(client, stream, cmd);
}

ssize_t iiod_client_read_attr(iiod_client *client, void *stream, const iio_device *dev,
                              const iio_channel *chn, const char *attr, char *dst, size_t len,
                              iio_attr_type type) {
  char cmd[cmd_size];
  int ret = attr_command(cmd, dev, chn, attr, type, false, 0);
  if (ret < 0)
    return ret;
  locked g(client);
  long long n;
  ret = exec_ll(client, stream, cmd, &n);
  if (ret < 0)
    return ret;
  // A negative n is the server's error, returned with nothing more to read.
  if (n < 0)
    return n;
  // Example: n 4 with len 5 reads "1234\n", overwrites the line feed with NUL and returns 4. With
  // len 4 the 5 bytes are drained and -EIO returned.
  uint64_t total = static_cast<uint64_t>(n) + 1; // the value and its line feed
  if (total > len)
    return reject(client, stream, total);
  ssize_t r = read_all(client, stream, dst, static_cast<size_t>(total));
  if (r < 0)
    return r;
  dst[n] = '\0';
  return static_cast<ssize_t>(n);
}

ssize_t iiod_client_write_attr(iiod_client *client, void *stream, const iio_device *dev,
                               const iio_channel *chn, const char *attr, const char *src,
                               size_t len, iio_attr_type type) {
  char cmd[cmd_size];
  int ret = attr_command(cmd, dev, chn, attr, type, true, len);
  if (ret < 0)
    return ret;
  // Held from the command through the payload to the status, so no other command's bytes
  // interleave with the raw value.
  locked g(client);
  ret = send_command(client, stream, cmd);
  if (ret < 0)
    return ret;
  ssize_t w = write_all(client, stream, src, len);
  if (w < 0)
    return w;
  long long value;
  ret = read_integer(client, stream, &value);
  if (ret < 0)
    return ret;
  return narrow(value);
}

// "PRINT" replies with a length, then the description and a line feed. A length above
// IIOD_MAX_DESCRIPTION is not drained as reject would; the stream is broken instead.
iio_context *iiod_client_create_context(iiod_client *client, void *stream) {
  std::string text;
  {
    locked g(client);
    long long n;
    int ret = exec_ll(client, stream, "PRINT\r\n", &n);
    if (ret >= 0 && n < 0)
      ret = narrow(n);
    if (ret >= 0 && static_cast<unsigned long long>(n) > IIOD_MAX_DESCRIPTION) {
      mark_broken(client, stream);
      ret = -EIO;
    }
    if (ret < 0) {
      errno = -ret;
      return nullptr;
    }
    try {
      // n + 1 bytes are read so the line feed is consumed, then shrunk to n to drop it. The XML is
      // parsed after the lock is released.
      text.resize(static_cast<size_t>(n) + 1);
    } catch (const std::bad_alloc &) {
      mark_broken(client, stream);
      errno = ENOMEM;
      return nullptr;
    }
    ssize_t r = read_all(client, stream, text.data(), text.size());
    if (r < 0) {
      errno = static_cast<int>(-r);
      return nullptr;
    }
    text.resize(static_cast<size_t>(n));
  }
  return xml_read_context_mem(text.data(), text.size());
}

int iiod_client_open_unlocked(iiod_client *client, void *stream, const iio_device *dev,
                              size_t samples, bool cyclic) {
  return open_command(client, stream, dev, samples, cyclic, "OPEN");
}

int iiod_client_open2_unlocked(iiod_client *client, void *stream, const iio_device *dev,
                               size_t samples, bool cyclic) {
  return open_command(client, stream, dev, samples, cyclic, "OPEN2");
}

int iiod_client_close_unlocked(iiod_client *client, void *stream, const iio_device *dev) {
  char cmd[cmd_size];
  int ret = iio_snprintf(cmd, sizeof(cmd), "CLOSE %s\r\n", dev->id.c_str());
  if (ret < 0)
    return ret;
  return exec(client, stream, cmd);
}

ssize_t iiod_client_read_unlocked(iiod_client *client, void *stream, const iio_device *dev,
                                  void *dst, size_t len, uint32_t *mask, size_t words) {
  // words must be the device's word count: 40 channels need (40 + 31) / 32 = 2.
  if (len == 0 || words != (dev->channels.size() + 31) / 32)
    return -EINVAL;
  int ret = send_transfer_command(client, stream, "READBUF", dev, len);
  if (ret < 0)
    return ret;
  std::vector<uint32_t> scratch;
  char *out = static_cast<char *>(dst);
  size_t total = 0;
  bool first = true;
  // Each chunk is a length line followed by its bytes, with a mask line only after the first. Zero
  // ends the read early with the bytes so far. A negative is the server's error even after earlier
  // chunks have filled part of dst.
  for (;;) {
    long long n;
    ret = read_integer(client, stream, &n);
    if (ret < 0)
      return ret;
    if (n < 0)
      return n;
    if (n == 0)
      return static_cast<ssize_t>(total);
    if (first) {
      first = false;
      ret = read_mask(client, stream, scratch, words);
      // The mask line is already consumed, so draining the chunk keeps the stream in step.
      if (ret == -EIO)
        return reject(client, stream, static_cast<uint64_t>(n));
      if (ret < 0)
        return ret;
      if (mask)
        std::copy(scratch.begin(), scratch.end(), mask);
    }
    // A chunk larger than the space left is drained whole. Earlier chunks stay in dst, but the
    // call reports -EIO.
    if (static_cast<unsigned long long>(n) > len - total)
      return reject(client, stream, static_cast<uint64_t>(n));
    ssize_t r = read_all(client, stream, out + total, static_cast<size_t>(n));
    if (r < 0)
      return r;
    total += static_cast<size_t>(n);
    if (total == len)
      return static_cast<ssize_t>(total);
  }
}

bool iiod_client_read2_arguments_ok(const iio_device *dev, size_t len, size_t capacity,
                                    size_t words) {
  return len != 0 && capacity >= len && words == (dev->channels.size() + 31) / 32;
}

namespace {

// The chunk length of a "READBUF2" reply; 0 or -errno.
int read2_length(iiod_client *client, void *stream, long long *n) {
  // Attempts 0 to 2 retry, so up to four lines are read. Only over-long lines are retried. A line
  // that does not parse breaks the stream at once, and transport errors come back already marked.
  for (int attempt = 0;; ++attempt) {
    framing how;
    int ret = read_integer_raw(client, stream, n, &how);
    if (ret == -EIO && how == framing::bad && attempt < readbuf2_retries)
      continue; // an over-long length line; the next one may be sound
    if (how == framing::bad)
      mark_broken(client, stream);
    return ret;
  }
}

} // namespace

ssize_t iiod_client_read2_unlocked(iiod_client *client, void *stream, const iio_device *dev,
                                   void *dst, size_t len, size_t capacity, uint32_t *mask,
                                   size_t words) {
  // Checked before sending, so an invalid call leaves no reply pending on the stream.
  if (!iiod_client_read2_arguments_ok(dev, len, capacity, words))
    return -EINVAL;
  int ret = iiod_client_send_read2_unlocked(client, stream, dev, len);
  if (ret < 0)
    return ret;
  return iiod_client_read2_reply_unlocked(client, stream, dev, dst, len, capacity, mask, words);
}

int iiod_client_send_read2_unlocked(iiod_client *client, void *stream, const iio_device *dev,
                                    size_t len) {
  if (len == 0)
    return -EINVAL;
  return send_transfer_command(client, stream, "READBUF2", dev, len);
}

ssize_t iiod_client_read2_reply_unlocked(iiod_client *client, void *stream, const iio_device *dev,
                                         void *dst, size_t len, size_t capacity, uint32_t *mask,
                                         size_t words) {
  // Checked again because the reply half can be called on its own.
  if (!iiod_client_read2_arguments_ok(dev, len, capacity, words))
    return -EINVAL;
  long long n;
  int ret = read2_length(client, stream, &n);
  if (ret < 0)
    return ret;
  if (n < 0)
    return n;
  // An empty chunk has no mask line after it.
  if (n == 0)
    return 0;

  std::vector<uint32_t> received;
  ret = read_mask(client, stream, received, words);
  // -EIO means the mask line was read but did not parse; the chunk is then drained below.
  if (ret < 0 && ret != -EIO)
    return ret;
  uint64_t announced = static_cast<uint64_t>(n);
  // The announced size is bounded by capacity, not len, and must be a whole number of samples for
  // the received mask. Example: a sample size of 8 accepts 24 bytes and rejects 20. A sample size
  // of 0 or an error also rejects.
  bool fits = ret == 0 && announced <= capacity;
  if (fits) {
    ssize_t sample = iio_device_get_sample_size_mask(dev, received.data(), words);
    fits = sample > 0 && announced % static_cast<uint64_t>(sample) == 0;
  }
  if (!fits)
    return reject(client, stream, announced);
  ssize_t r = read_all(client, stream, dst, static_cast<size_t>(announced));
  if (r < 0)
    return r;
  // The mask is copied out only once the data has arrived.
  if (mask)
    std::copy(received.begin(), received.end(), mask);
  return static_cast<ssize_t>(announced);
}

int iiod_client_skip_read2_reply_unlocked(iiod_client *client, void *stream,
                                          const iio_device *dev) {
  // Nothing is read from a stream already out of step.
  if (is_broken(client, stream))
    return -EPIPE;
  long long n;
  int ret = read2_length(client, stream, &n);
  if (ret < 0)
    return ret;
  // An error reply or an empty chunk has no mask or data after it.
  if (n <= 0)
    return 0;
  std::vector<uint32_t> received;
  // A mask that does not parse is ignored: its bytes are consumed and the chunk is drained anyway.
  // A length above max_drain breaks the stream.
  ret = read_mask(client, stream, received, (dev->channels.size() + 31) / 32);
  if (ret < 0 && ret != -EIO)
    return ret;
  ssize_t d = drain(client, stream, static_cast<uint64_t>(n));
  return d < 0 ? static_cast<int>(d) : 0;
}

// Same exchange as write2, differing only in the verb sent.
ssize_t iiod_client_write_unlocked(iiod_client *client, void *stream, const iio_device *dev,
                                   const void *src, size_t len) {
  return write_buffer(client, stream, dev, src, len, "WRITEBUF");
}

ssize_t iiod_client_write2_unlocked(iiod_client *client, void *stream, const iio_device *dev,
                                    const void *src, size_t len) {
  return write_buffer(client, stream, dev, src, len, "WRITEBUF2");
}
