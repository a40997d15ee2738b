// iiopp: the object layer over the IIO client library. Shared owners for
// contexts, buffers, scan contexts and scan results; handles for devices and
// channels; attribute objects behind the IAttr interface. Every failure of
// the library is thrown as iiopp::error (positive error number, text
// "<function>: <message>").
//
//   auto ctx = iiopp::create_context_from_uri("ip:127.0.0.1");
//   auto adc = ctx->find_device("qm100_adc");          // std::optional<Device>
//   long long size = adc->attr("BufferSize")->read_longlong();
//   adc->find_channel("AIN0", false)->enable();
//   auto buf = adc->create_buffer2(1024, true);        // std::shared_ptr<Buffer>
//   buf->refill2();
//   auto *p = static_cast<int32_t *>(buf->first(*adc->find_channel("AIN0", false)));
//
// Device and Channel handles, attribute objects and buffers keep their
// context alive, so no release order can leave them dangling.
#pragma once

#include "iio/iiopp_error.h"
#include "iio/iio.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace iiopp {

// A borrowed C string for optional text arguments.
class cstr {
public:
  cstr(const char *s) : s_(s) {}
  cstr(const std::string &s) : s_(s.c_str()) {}
  const char *c_str() const { return s_; }

private:
  const char *s_;
};

class Context;
class Device;
class Channel;
class Buffer;

namespace impl {
[[noreturn]] void throw_error(int err, const char *function);
// Takes ownership of ctx (destroyed even when this throws).
std::shared_ptr<Context> new_ctx(iio_context *ctx);
} // namespace impl

// An attribute of a device or a channel.
class IAttr {
public:
  virtual ~IAttr() = default;
  virtual const char *name() const = 0;
  // Bytes read; the text is NUL-terminated in dst.
  virtual size_t read(char *dst, size_t size) const = 0;
  virtual bool read_bool() const = 0;
  virtual double read_double() const = 0;
  virtual long long read_longlong() const = 0;
  // Sends the text and its terminating NUL; bytes written.
  virtual size_t write(const char *text) const = 0;
  virtual size_t write(bool value) const = 0;   // "1" / "0"
  virtual size_t write(double value) const = 0; // "%f", C locale
  virtual size_t write(long long value) const = 0;
};

namespace impl {

template <typename Obj> struct AttrFuncs;

template <> struct AttrFuncs<iio_device> {
  static constexpr auto read = iio_device_attr_read;
  static constexpr auto read_bool = iio_device_attr_read_bool;
  static constexpr auto read_double = iio_device_attr_read_double;
  static constexpr auto read_longlong = iio_device_attr_read_longlong;
  static constexpr auto write = iio_device_attr_write;
  static constexpr auto write_bool = iio_device_attr_write_bool;
  static constexpr auto write_double = iio_device_attr_write_double;
  static constexpr auto write_longlong = iio_device_attr_write_longlong;
  static constexpr const char *names[8] = {
      "iio_device_attr_read",         "iio_device_attr_read_bool",
      "iio_device_attr_read_double",  "iio_device_attr_read_longlong",
      "iio_device_attr_write",        "iio_device_attr_write_bool",
      "iio_device_attr_write_double", "iio_device_attr_write_longlong"};
};

template <> struct AttrFuncs<iio_channel> {
  static constexpr auto read = iio_channel_attr_read;
  static constexpr auto read_bool = iio_channel_attr_read_bool;
  static constexpr auto read_double = iio_channel_attr_read_double;
  static constexpr auto read_longlong = iio_channel_attr_read_longlong;
  static constexpr auto write = iio_channel_attr_write;
  static constexpr auto write_bool = iio_channel_attr_write_bool;
  static constexpr auto write_double = iio_channel_attr_write_double;
  static constexpr auto write_longlong = iio_channel_attr_write_longlong;
  static constexpr const char *names[8] = {
      "iio_channel_attr_read",         "iio_channel_attr_read_bool",
      "iio_channel_attr_read_double",  "iio_channel_attr_read_longlong",
      "iio_channel_attr_write",        "iio_channel_attr_write_bool",
      "iio_channel_attr_write_double", "iio_channel_attr_write_longlong"};
};

// The attribute named name (a pointer into the object's attribute list) of
// obj, over the library's functions for Obj.
template <typename Obj> class AttrT final : public IAttr {
  using F = AttrFuncs<Obj>;

public:
  AttrT(std::shared_ptr<const Context> ctx, Obj *obj, const char *name)
      : ctx_(std::move(ctx)), obj_(obj), name_(name) {}

  const char *name() const override { return name_; }
  size_t read(char *dst, size_t size) const override {
    return bytes(F::read(obj_, name_, dst, size), F::names[0]);
  }
  bool read_bool() const override {
    bool v = false;
    check(F::read_bool(obj_, name_, &v), F::names[1]);
    return v;
  }
  double read_double() const override {
    double v = 0;
    check(F::read_double(obj_, name_, &v), F::names[2]);
    return v;
  }
  long long read_longlong() const override {
    long long v = 0;
    check(F::read_longlong(obj_, name_, &v), F::names[3]);
    return v;
  }
  size_t write(const char *text) const override {
    if (!text)
      throw_error(EINVAL, F::names[4]);
    return bytes(F::write(obj_, name_, text, std::char_traits<char>::length(text) + 1),
                 F::names[4]);
  }
  size_t write(bool value) const override {
    return bytes(F::write_bool(obj_, name_, value), F::names[5]);
  }
  size_t write(double value) const override {
    return bytes(F::write_double(obj_, name_, value), F::names[6]);
  }
  size_t write(long long value) const override {
    return bytes(F::write_longlong(obj_, name_, value), F::names[7]);
  }

  Obj *object() const { return obj_; }

private:
  static size_t bytes(ssize_t r, const char *function) {
    if (r < 0)
      throw_error(static_cast<int>(-r), function);
    return static_cast<size_t>(r);
  }
  static void check(int r, const char *function) {
    if (r != 0)
      throw_error(-r, function);
  }

  std::shared_ptr<const Context> ctx_;
  Obj *obj_;
  const char *name_;
};

} // namespace impl

using DeviceAttr = impl::AttrT<iio_device>;
using ChannelAttr = impl::AttrT<iio_channel>;

// One IIO context, always held by a shared owner (create_context_from_uri,
// impl::new_ctx).
class Context : public std::enable_shared_from_this<Context> {
public:
  ~Context();
  Context(const Context &) = delete;
  Context &operator=(const Context &) = delete;

  iio_context *get() const { return ctx_; }
  const char *name() const;
  const char *description() const; // nullptr when none
  const char *xml() const;
  // nullptr when the context has no such attribute.
  const char *attr_value(cstr name) const;
  // 0 means no time-out.
  void set_timeout(unsigned int timeout_ms) const;

  unsigned int devices_count() const;
  std::optional<Device> device(unsigned int index) const;
  // By id, then name, then label.
  std::optional<Device> find_device(cstr name) const;

private:
  explicit Context(iio_context *ctx) : ctx_(ctx) {}
  friend std::shared_ptr<Context> impl::new_ctx(iio_context *ctx);
  iio_context *ctx_;
};

// Throws iiopp::error(errno, "iio_create_context_from_uri").
std::shared_ptr<Context> create_context_from_uri(cstr uri);

class Channel {
public:
  Channel(std::shared_ptr<const Context> ctx, iio_channel *chn) : ctx_(std::move(ctx)), chn_(chn) {}

  iio_channel *get() const { return chn_; }
  const std::shared_ptr<const Context> &context() const { return ctx_; }
  Device device() const;
  const char *id() const;
  const char *name() const; // nullptr when none
  bool is_output() const;
  bool is_scan_element() const;
  long index() const; // negative: not carried in buffers
  unsigned int number() const;
  const iio_data_format &data_format() const;

  bool is_enabled() const;
  void enable() const;
  void disable() const;

  unsigned int attrs_count() const;
  const char *attr_name(unsigned int index) const; // nullptr past the end
  // Empty when the channel has no such attribute; the channel name followed
  // by "_" may prefix the attribute name.
  std::optional<ChannelAttr> attr(cstr name) const;
  std::optional<ChannelAttr> attr(unsigned int index) const;

private:
  std::shared_ptr<const Context> ctx_;
  iio_channel *chn_;
};

class Device {
public:
  Device(std::shared_ptr<const Context> ctx, iio_device *dev) : ctx_(std::move(ctx)), dev_(dev) {}

  iio_device *get() const { return dev_; }
  const std::shared_ptr<const Context> &context() const { return ctx_; }
  const char *id() const;
  const char *name() const;  // nullptr when none
  const char *label() const; // nullptr when none

  unsigned int channels_count() const;
  std::optional<Channel> channel(unsigned int index) const;
  // By id or name, of the given direction.
  std::optional<Channel> find_channel(cstr name, bool output) const;

  // Device attributes (not buffer or debug attributes).
  unsigned int attrs_count() const;
  const char *attr_name(unsigned int index) const; // nullptr past the end
  std::optional<DeviceAttr> attr(cstr name) const; // empty for an unknown name
  std::optional<DeviceAttr> attr(unsigned int index) const;

  // Bytes per sample for the enabled channels.
  size_t sample_size() const;

  // Throws iiopp::error(errno, "iio_device_create_buffer2").
  std::shared_ptr<Buffer> create_buffer2(uint64_t samples, bool cyclic) const;

private:
  std::shared_ptr<const Context> ctx_;
  iio_device *dev_;
};

// A sample buffer, always held by a shared owner (Device::create_buffer2).
// It keeps its context alive; releasing it closes the device's buffer.
class Buffer {
public:
  ~Buffer();
  Buffer(const Buffer &) = delete;
  Buffer &operator=(const Buffer &) = delete;

  iio_buffer *get() const { return buf_; }
  Device device() const;

  // One chunk; bytes received. Throws iiopp::error(-r, "iio_buffer_refill2").
  size_t refill2() const;
  // The whole area; bytes sent. Throws iiopp::error(-r, "iio_buffer_push2").
  size_t push2() const;
  // Makes a blocked refill or push in another thread return; afterwards the
  // buffer is only fit for release.
  void cancel() const;
  // A refill or push that moves no data for ms ends with ETIMEDOUT (0: no
  // limit). Throws iiopp::error(-r, "iio_buffer_set_stall_limit").
  void set_stall_limit(unsigned int ms) const;
  // Lets the back end request the next chunk early, or not; false when it
  // never does.
  bool set_read_ahead(bool on) const noexcept;

  // Address of the channel's first value; end() when it is not carried.
  void *first(const Channel &chn) const;
  void *first(const iio_channel *chn) const;
  void *start() const;
  void *end() const;            // start() + data_length()
  size_t sample_size() const;   // step between two values of a channel
  uint64_t data_length() const; // valid bytes in the area
  uint64_t length() const;      // samples x sample size at creation
  uint64_t buffer_size() const; // "BufferSize": the area's size

private:
  Buffer(std::shared_ptr<const Context> ctx, iio_buffer *buf) : ctx_(std::move(ctx)), buf_(buf) {}
  friend class Device;
  std::shared_ptr<const Context> ctx_;
  iio_buffer *buf_;
};

class ScanContext {
public:
  // A scan result: count records, each with a description and a uri.
  class InfoList {
  public:
    ~InfoList();
    InfoList(const InfoList &) = delete;
    InfoList &operator=(const InfoList &) = delete;

    size_t size() const { return count_; }
    iio_context_info *operator[](size_t i) const { return list_[i]; }
    const char *description(size_t i) const;
    const char *uri(size_t i) const;

  private:
    InfoList(iio_context_info **list, size_t count) : list_(list), count_(count) {}
    friend class ScanContext;
    iio_context_info **list_;
    size_t count_;
  };

  ~ScanContext();
  ScanContext(const ScanContext &) = delete;
  ScanContext &operator=(const ScanContext &) = delete;

  iio_scan_context *get() const { return ctx_; }
  // Throws iiopp::error(-r, "iio_scan_context_get_info_list"), and EIO with
  // the same text when nothing was found.
  std::shared_ptr<InfoList> info_list() const;

private:
  explicit ScanContext(iio_scan_context *ctx) : ctx_(ctx) {}
  friend std::shared_ptr<ScanContext> create_scan_context(std::optional<cstr> backends, int flags);
  iio_scan_context *ctx_;
};

// backends: "usb", "ip", ... (empty: "usb,ip"). Throws iiopp::error(errno,
// "iio_create_scan_context").
std::shared_ptr<ScanContext> create_scan_context(std::optional<cstr> backends, int flags);

} // namespace iiopp
