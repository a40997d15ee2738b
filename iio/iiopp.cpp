// The iiopp object layer: owners, handles and error translation.
#include "iio/iiopp.h"

#include "iio/iio-private.h"

#include <cerrno>
#include <new>

namespace iiopp {

namespace impl {

// Turns a positive error number and the failing C function's name into iiopp::error; every checked
// call below passes either the negated library result or errno here.
void throw_error(int err, const char *function) { throw error(err, function); }

std::shared_ptr<Context> new_ctx(iio_context *ctx) {
  // The nothrow new lets the raw context be destroyed before bad_alloc propagates; a throwing new
  // would leave ctx with no owner to destroy it.
  Context *owner = new (std::nothrow) Context(ctx);
  if (!owner) {
    iio_context_destroy(ctx);
    throw std::bad_alloc();
  }
  // On failure shared_ptr deletes owner, which destroys ctx.
  return std::shared_ptr<Context>(owner);
}

} // namespace impl

namespace {

// errno of a call that returned no object; never 0.
int last_errno() { return errno ? errno : EIO; }

} // namespace

// ---- Context ----

Context::~Context() { iio_context_destroy(ctx_); }

const char *Context::name() const { return iio_context_get_name(ctx_); }
const char *Context::description() const { return iio_context_get_description(ctx_); }
const char *Context::xml() const { return iio_context_get_xml(ctx_); }
const char *Context::attr_value(cstr name) const {
  return iio_context_get_attr_value(ctx_, name.c_str());
}

void Context::set_timeout(unsigned int timeout_ms) const {
  // Only negative results are errors; a positive one is no error number.
  int r = iio_context_set_timeout(ctx_, timeout_ms);
  if (r < 0)
    impl::throw_error(-r, "iio_context_set_timeout");
}

unsigned int Context::devices_count() const { return iio_context_get_devices_count(ctx_); }

// Returns empty rather than throwing for an index the library rejects; the handle shares ownership
// of this context through shared_from_this, so a Context must already be held by a shared_ptr
// before any handle is made.
std::optional<Device> Context::device(unsigned int index) const {
  iio_device *dev = iio_context_get_device(ctx_, index);
  if (!dev)
    return std::nullopt;
  return Device(shared_from_this(), dev);
}

std::optional<Device> Context::find_device(cstr name) const {
  // A null name yields empty without calling into the library.
  iio_device *dev = name.c_str() ? iio_context_find_device(ctx_, name.c_str()) : nullptr;
  if (!dev)
    return std::nullopt;
  return Device(shared_from_this(), dev);
}

std::shared_ptr<Context> create_context_from_uri(cstr uri) {
  // errno is cleared first so that a failure which leaves errno untouched reports EIO through
  // last_errno rather than a value left over from an earlier call.
  errno = 0;
  iio_context *ctx = iio_create_context_from_uri(uri.c_str());
  if (!ctx)
    impl::throw_error(last_errno(), "iio_create_context_from_uri");
  // new_ctx takes over ctx from here, so no later path destroys it separately.
  return impl::new_ctx(ctx);
}

// ---- Channel ----

Device Channel::device() const { return Device(ctx_, chn_->dev); }
const char *Channel::id() const { return iio_channel_get_id(chn_); }
const char *Channel::name() const { return iio_channel_get_name(chn_); }
bool Channel::is_output() const { return iio_channel_is_output(chn_); }
bool Channel::is_scan_element() const { return iio_channel_is_scan_element(chn_); }
long Channel::index() const { return iio_channel_get_index(chn_); }
unsigned int Channel::number() const { return iio_channel_get_number(chn_); }
// Dereferences the library's format pointer; the reference is tied to the channel, whose context
// this handle keeps alive.
const iio_data_format &Channel::data_format() const { return *iio_channel_get_data_format(chn_); }
bool Channel::is_enabled() const { return iio_channel_is_enabled(chn_); }
void Channel::enable() const { iio_channel_enable(chn_); }
void Channel::disable() const { iio_channel_disable(chn_); }
unsigned int Channel::attrs_count() const { return iio_channel_get_attrs_count(chn_); }
const char *Channel::attr_name(unsigned int index) const {
  return iio_channel_get_attr(chn_, index);
}

// The attribute keeps the pointer the library returns rather than the caller's text, so name need
// not outlive the call; the attribute also keeps the context alive.
std::optional<ChannelAttr> Channel::attr(cstr name) const {
  const char *stored = iio_channel_find_attr(chn_, name.c_str());
  if (!stored)
    return std::nullopt;
  return ChannelAttr(ctx_, chn_, stored);
}

// Works like the name lookup; an index past the end gives empty through the null name the library
// returns.
std::optional<ChannelAttr> Channel::attr(unsigned int index) const {
  const char *stored = iio_channel_get_attr(chn_, index);
  if (!stored)
    return std::nullopt;
  return ChannelAttr(ctx_, chn_, stored);
}

// ---- Device ----

const char *Device::id() const { return iio_device_get_id(dev_); }
const char *Device::name() const { return iio_device_get_name(dev_); }
const char *Device::label() const { return iio_device_get_label(dev_); }
unsigned int Device::channels_count() const { return iio_device_get_channels_count(dev_); }

std::optional<Channel> Device::channel(unsigned int index) const {
  iio_channel *chn = iio_device_get_channel(dev_, index);
  if (!chn)
    return std::nullopt;
  return Channel(ctx_, chn);
}

std::optional<Channel> Device::find_channel(cstr name, bool output) const {
  iio_channel *chn = iio_device_find_channel(dev_, name.c_str(), output);
  if (!chn)
    return std::nullopt;
  return Channel(ctx_, chn);
}

unsigned int Device::attrs_count() const { return iio_device_get_attrs_count(dev_); }
const char *Device::attr_name(unsigned int index) const { return iio_device_get_attr(dev_, index); }

std::optional<DeviceAttr> Device::attr(cstr name) const {
  // Searches only the device's attrs list, so buffer and debug attributes are not found here.
  const char *stored = find_attr_name(dev_->attrs, name.c_str());
  if (!stored)
    return std::nullopt;
  return DeviceAttr(ctx_, dev_, stored);
}

std::optional<DeviceAttr> Device::attr(unsigned int index) const {
  const char *stored = iio_device_get_attr(dev_, index);
  if (!stored)
    return std::nullopt;
  return DeviceAttr(ctx_, dev_, stored);
}

// A negative result is a negated error number, so r = -22 throws error 22; otherwise r is the byte
// count per sample.
size_t Device::sample_size() const {
  ssize_t r = iio_device_get_sample_size(dev_);
  if (r < 0)
    impl::throw_error(static_cast<int>(-r), "iio_device_get_sample_size");
  return static_cast<size_t>(r);
}

std::shared_ptr<Buffer> Device::create_buffer2(uint64_t samples, bool cyclic) const {
  // Rejects counts that do not fit size_t before the narrowing cast; on a 32-bit build 2^32
  // samples would otherwise wrap to 0.
  if (samples > SIZE_MAX)
    impl::throw_error(EINVAL, "iio_device_create_buffer2");
  errno = 0;
  iio_buffer *buf = iio_device_create_buffer2(dev_, static_cast<size_t>(samples), cyclic);
  if (!buf)
    impl::throw_error(last_errno(), "iio_device_create_buffer2");
  // As in new_ctx, the raw buffer is destroyed by hand if its owner cannot be allocated; once
  // wrapped, ~Buffer destroys it, and ctx_ keeps the context alive until then.
  Buffer *owner = new (std::nothrow) Buffer(ctx_, buf);
  if (!owner) {
    iio_buffer_destroy(buf);
    throw std::bad_alloc();
  }
  return std::shared_ptr<Buffer>(owner);
}

// ---- Buffer ----

Buffer::~Buffer() { iio_buffer_destroy(buf_); }

Device Buffer::device() const {
  // The library hands back a const device; the cast only lets it into a Device handle that shares
  // this buffer's context.
  return Device(ctx_, const_cast<iio_device *>(iio_buffer_get_device(buf_)));
}

// Returns the byte count of the chunk received; negative results become exceptions carrying the
// positive error number.
size_t Buffer::refill2() const {
  ssize_t r = iio_buffer_refill2(buf_);
  if (r < 0)
    impl::throw_error(static_cast<int>(-r), "iio_buffer_refill2");
  return static_cast<size_t>(r);
}

size_t Buffer::push2() const {
  // The library resets the data length before returning, also on failure.
  ssize_t r = iio_buffer_push2(buf_);
  if (r < 0)
    impl::throw_error(static_cast<int>(-r), "iio_buffer_push2");
  return static_cast<size_t>(r);
}

void Buffer::cancel() const { iio_buffer_cancel(buf_); }
void Buffer::set_stall_limit(unsigned int ms) const {
  int r = iio_buffer_set_stall_limit(buf_, ms);
  if (r < 0)
    impl::throw_error(-r, "iio_buffer_set_stall_limit");
}
// Maps a zero result to true and any other result to false instead of throwing, which keeps the
// method noexcept.
bool Buffer::set_read_ahead(bool on) const noexcept {
  return iio_buffer_set_read_ahead(buf_, on) == 0;
}
// Both overloads forward a raw channel pointer, so callers may pass either a Channel handle or the
// raw channel.
void *Buffer::first(const Channel &chn) const { return iio_buffer_first(buf_, chn.get()); }
void *Buffer::first(const iio_channel *chn) const { return iio_buffer_first(buf_, chn); }
void *Buffer::start() const { return iio_buffer_start(buf_); }
void *Buffer::end() const { return iio_buffer_end(buf_); }
// These four read the buffer's fields directly rather than through library calls.
size_t Buffer::sample_size() const { return buf_->sample_size; }
uint64_t Buffer::data_length() const { return buf_->data_length; }
uint64_t Buffer::length() const { return buf_->length; }
uint64_t Buffer::buffer_size() const { return buf_->buffer_size; }

// ---- ScanContext ----

ScanContext::InfoList::~InfoList() { iio_context_info_list_free(list_); }

const char *ScanContext::InfoList::description(size_t i) const {
  // No bounds check here: i must be below size().
  return iio_context_info_get_description(list_[i]);
}
const char *ScanContext::InfoList::uri(size_t i) const {
  return iio_context_info_get_uri(list_[i]);
}

ScanContext::~ScanContext() { iio_scan_context_destroy(ctx_); }

std::shared_ptr<ScanContext::InfoList> ScanContext::info_list() const {
  iio_context_info **list = nullptr;
  // r is the number of records found, or a negated error number.
  ssize_t r = iio_scan_context_get_info_list(ctx_, &list);
  if (r < 0)
    impl::throw_error(static_cast<int>(-r), "iio_scan_context_get_info_list");
  // Zero records counts as a failure with EIO, and any list the library still handed back is freed
  // first so it is not lost.
  if (r == 0 || !list) {
    iio_context_info_list_free(list);
    impl::throw_error(EIO, "iio_scan_context_get_info_list");
  }
  // From here the InfoList owns list and frees it in its destructor; if the owner cannot be
  // allocated, list is freed at once instead.
  InfoList *owner = new (std::nothrow) InfoList(list, static_cast<size_t>(r));
  if (!owner) {
    iio_context_info_list_free(list);
    throw std::bad_alloc();
  }
  return std::shared_ptr<InfoList>(owner);
}

std::shared_ptr<ScanContext> create_scan_context(std::optional<cstr> backends, int flags) {
  errno = 0;
  // An empty optional passes nullptr and leaves the choice of back ends to the library; flags is
  // passed on as unsigned.
  iio_scan_context *ctx = iio_create_scan_context(backends ? backends->c_str() : nullptr,
                                                  static_cast<unsigned int>(flags));
  if (!ctx)
    impl::throw_error(last_errno(), "iio_create_scan_context");
  // Same ownership pattern as the other factories: the raw scan context is destroyed if its owner
  // cannot be allocated.
  ScanContext *owner = new (std::nothrow) ScanContext(ctx);
  if (!owner) {
    iio_scan_context_destroy(ctx);
    throw std::bad_alloc();
  }
  return std::shared_ptr<ScanContext>(owner);
}

} // namespace iiopp
