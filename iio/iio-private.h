// Internal records and interfaces of the IIO client library, shared by the
// core, the XML description and the back ends.
#pragma once

#include "iio/iio.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Table of back-end operations. An empty slot answers -ENOSYS at every caller.
struct iio_backend_ops {
  iio_context *(*clone)(const iio_context *ctx);
  ssize_t (*read)(const iio_device *dev, void *dst, size_t len, uint32_t *mask, size_t words);
  // Reads one "READBUF2" chunk; capacity is the space at dst (>= len), which
  // the announced chunk length must not exceed.
  ssize_t (*read2)(const iio_device *dev, void *dst, size_t len, size_t capacity, uint32_t *mask,
                   size_t words);
  ssize_t (*write)(const iio_device *dev, const void *src, size_t len);
  ssize_t (*write2)(const iio_device *dev, const void *src, size_t len);
  int (*open)(const iio_device *dev, size_t samples_count, bool cyclic);
  int (*open2)(const iio_device *dev, size_t samples_count, bool cyclic);
  int (*close)(const iio_device *dev);
  int (*get_fd)(const iio_device *dev);
  int (*set_blocking_mode)(const iio_device *dev, bool blocking);
  void (*cancel)(const iio_device *dev);
  int (*set_kernel_buffers_count)(const iio_device *dev, unsigned int count);
  ssize_t (*get_buffer)(const iio_device *dev, void **addr_ptr, size_t bytes_used, uint32_t *mask,
                        size_t words);
  ssize_t (*read_device_attr)(const iio_device *dev, const char *attr, char *dst, size_t len,
                              iio_attr_type type);
  ssize_t (*write_device_attr)(const iio_device *dev, const char *attr, const char *src, size_t len,
                               iio_attr_type type);
  ssize_t (*read_channel_attr)(const iio_channel *chn, const char *attr, char *dst, size_t len);
  ssize_t (*write_channel_attr)(const iio_channel *chn, const char *attr, const char *src,
                                size_t len);
  int (*get_trigger)(const iio_device *dev, const iio_device **trigger);
  int (*set_trigger)(const iio_device *dev, const iio_device *trigger);
  // Releases everything the back end attached: the context's, devices' and
  // channels' private data. The context frees none of it.
  void (*shutdown)(iio_context *ctx);
  int (*get_version)(const iio_context *ctx, unsigned int *major, unsigned int *minor,
                     char git_tag[8]);
  int (*set_timeout)(iio_context *ctx, unsigned int timeout_ms);
  // Longest wait for progress of the open buffer's transfers (0: none);
  // a transfer that waits longer ends with -ETIMEDOUT.
  int (*set_stall_limit)(const iio_device *dev, unsigned int ms);
  // Whether the open buffer may request its next chunk before the caller
  // asks (on by default).
  int (*set_read_ahead)(const iio_device *dev, bool on);
};

struct iio_channel_attr {
  std::string name;
  std::string filename;
};

struct iio_channel {
  iio_device *dev = nullptr;
  void *pdata = nullptr; // back end's, released by its shutdown
  void *userdata = nullptr;
  bool is_output = false;
  bool is_scan_element = false;
  iio_data_format format{0, 0, 0, false, false, false, false, 0.0, 1};
  std::optional<std::string> name;
  std::string id;
  long index = -2;
  iio_modifier modifier = IIO_NO_MOD;
  iio_chan_type type = IIO_CHAN_TYPE_UNKNOWN;
  std::vector<iio_channel_attr> attrs;
  unsigned int number = 0;
};

struct iio_device {
  iio_context *ctx = nullptr;
  void *pdata = nullptr; // back end's, released by its shutdown
  void *userdata = nullptr;
  std::optional<std::string> name;
  std::string id;
  std::optional<std::string> label;
  std::vector<std::string> attrs;
  std::vector<std::string> buffer_attrs;
  std::vector<std::string> debug_attrs;
  std::vector<std::unique_ptr<iio_channel>> channels;
  std::vector<uint32_t> mask; // (channels + 31) / 32 words
};

struct iio_context {
  void *pdata = nullptr; // back end's, released by its shutdown
  const iio_backend_ops *ops = nullptr;
  const char *name = "xml";
  std::optional<std::string> description;
  unsigned int major = 0;
  unsigned int minor = 0;
  std::optional<std::string> git_tag;
  std::vector<std::unique_ptr<iio_device>> devices;
  std::optional<std::string> xml;
  std::vector<std::string> attr_names;
  std::vector<std::string> attr_values;

  iio_context() = default;
  iio_context(const iio_context &) = delete;
  iio_context &operator=(const iio_context &) = delete;
};

// Largest "BufferSize" a buffer accepts from a device.
constexpr uint64_t IIO_BUFFER_MAX_SIZE = uint64_t{1} << 30;

// An area from calloc: a large one is mapped zero pages that cost memory only
// where chunks are written.
struct iio_area_free {
  void operator()(char *p) const noexcept { std::free(p); }
};

struct iio_buffer {
  const iio_device *dev = nullptr;
  std::unique_ptr<char[]> buffer;              // length bytes, not used by the extension
  std::unique_ptr<char[], iio_area_free> area; // buffer_size bytes: samples in and out
  void *userdata = nullptr;
  uint64_t length = 0;             // samples x sample size at creation
  uint64_t data_length = 0;        // valid bytes in the area
  std::vector<uint32_t> mask;      // layout of the area (the last chunk's mask)
  uint32_t dev_sample_size = 0;    // for the device's mask at creation
  uint32_t sample_size = 0;        // for mask
  bool is_high_speed = false;      // no back end offers get_buffer
  uint64_t buffer_size = 0;        // "BufferSize" at creation
  std::vector<uint32_t> requested; // the device's mask at creation
  std::vector<uint32_t> received;  // a refill's chunk mask before it is checked
};

struct iio_context_info {
  std::optional<std::string> description;
  std::optional<std::string> uri;
};

struct iio_scan_context {
  std::string backends;
};

// Results collected by the back ends during a scan.
struct iio_scan_result {
  std::vector<std::unique_ptr<iio_context_info>> info;
};

// ---- core helpers ----

// Finishes a context built by a back end (name, ops and private data set):
// sorts and numbers each device's channels, sizes the channel masks and, unless
// the context has it already, generates the XML description. 0 or -errno.
int iio_context_init(iio_context *ctx);

// Exact lookup in one of a device's attribute-name lists; the stored name.
const char *find_attr_name(const std::vector<std::string> &list, const char *name);

// Channel type and modifier from its id (the device id picks the table).
void iio_channel_init_type(iio_channel *chn, std::string_view device_id);

// Bubble sort of a device's channels by scan index (then shift); numbers them.
void iio_device_sort_channels(iio_device *dev);

// Formatted print: length written, -1 on a format error, -ERANGE when it did
// not fit; with dst NULL and size 0 the length the text needs.
int iio_snprintf(char *dst, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Locale-free number parsing over [begin, end). Leading blanks and a sign are
// accepted; base 0 follows the C rules (0x hexadecimal, leading 0 octal).
// Trailing text is allowed unless it is all that there is. 0 or -EINVAL.
// Doubles read as strtod does in the C locale, "0x" hexadecimal included.
int iio_parse_ll(const char *begin, const char *end, int base, long long *out,
                 const char **stop = nullptr);
int iio_parse_double(const char *begin, const char *end, double *out, const char **stop = nullptr);
// "%f" in the C locale; shortest round-trip text.
std::string iio_format_double_fixed(double value);
std::string iio_format_double_shortest(double value);

// Typed attribute values of a device or channel over its raw attribute read
// (read(dst, len)) or write (write(src, len)); 0 or the written length, or
// -errno.
template <typename Read> int iio_attr_read_longlong(Read read, long long *val) {
  char buf[1024];
  ssize_t ret = read(buf, sizeof(buf));
  if (ret < 0)
    return static_cast<int>(ret);
  return iio_parse_ll(buf, buf + strnlen(buf, std::min(static_cast<size_t>(ret), sizeof(buf))), 0,
                      val);
}

template <typename Read> int iio_attr_read_bool(Read read, bool *val) {
  long long value;
  int ret = iio_attr_read_longlong(read, &value);
  if (ret < 0)
    return ret;
  *val = value != 0;
  return 0;
}

template <typename Read> int iio_attr_read_double(Read read, double *val) {
  char buf[1024];
  ssize_t ret = read(buf, sizeof(buf));
  if (ret < 0)
    return static_cast<int>(ret);
  return iio_parse_double(buf, buf + strnlen(buf, std::min(static_cast<size_t>(ret), sizeof(buf))),
                          val);
}

template <typename Write> int iio_attr_write_longlong(Write write, long long val) {
  char buf[32];
  int n = iio_snprintf(buf, sizeof(buf), "%lld", val);
  if (n < 0)
    return n;
  return static_cast<int>(write(buf, static_cast<size_t>(n) + 1));
}

template <typename Write> int iio_attr_write_bool(Write write, bool val) {
  return static_cast<int>(write(val ? "1" : "0", 2));
}

template <typename Write> int iio_attr_write_double(Write write, double val) {
  std::string text;
  try {
    text = iio_format_double_fixed(val);
  } catch (const std::bad_alloc &) {
    return -ENOMEM;
  }
  return static_cast<int>(write(text.c_str(), text.size() + 1));
}

// ---- XML description ----

// Largest description accepted from a file or a device.
constexpr size_t IIO_XML_MAX_SIZE = 16u * 1024u * 1024u;

// Reads a description into a context that is not finished yet (no
// iio_context_init, no back end): the caller sets name, ops and private data,
// then calls iio_context_init. NULL with errno on failure.
iio_context *xml_read_context_mem(const char *xml, size_t len);
// A finished context of the "xml" back end.
iio_context *xml_create_context_mem(const char *xml, size_t len);
iio_context *xml_create_context(const char *path);
// Writes the description into dst (or only measures it with dst NULL); the
// length of the document, -ERANGE when dst is too small, or the back end's
// get_version error.
ssize_t iio_context_create_xml(char *dst, size_t size, const iio_context *ctx);
// The same document into a string (one get_version call at most). 0 or -errno.
int xml_write_context(const iio_context *ctx, std::string *out);

// ---- back ends reached by URI and by scan ----
// Each is defined by its back end's source file; back ends not built yet are
// answered by iio/backend-stubs.cpp.

// Text after "ip:" (empty: discover a server).
iio_context *network_create_context(const char *host);
// The whole "usb:..." URI.
iio_context *usb_create_context_from_uri(const char *uri);
// Text after "serial:": port name, optionally "," and settings.
iio_context *serial_create_context_from_uri(const char *port_and_settings);
// Adds one record per product device; filter "vid:pid" or NULL. 0 or -errno.
int usb_context_scan(iio_scan_result *scan, const char *filter);
// DNS-SD search and one record per server found; -ENXIO when none answered.
int dnssd_context_scan(iio_scan_result *scan);

// URI dispatch over a table of prefixes (the library's table, or a test's).
struct iio_uri_backend {
  const char *prefix;
  bool whole_uri; // pass the whole URI instead of the text after the prefix
  iio_context *(*create)(const char *text);
};
iio_context *iio_create_context_from_uri_table(const char *uri, const iio_uri_backend *table,
                                               size_t count);

struct iio_scan_backends {
  int (*usb)(iio_scan_result *scan, const char *filter);
  int (*ip)(iio_scan_result *scan);
};
// Option text as iio_create_scan_context keeps it.
std::string iio_scan_normalize_options(const char *backends);
ssize_t iio_scan_get_info_list_with(const char *options, const iio_scan_backends *backends,
                                    iio_context_info ***info);
// A new record appended to the scan result (throws std::bad_alloc).
iio_context_info *iio_scan_result_add(iio_scan_result *scan);
