// Devices: lookups, attributes, triggers and the sample size of a mask.
#include "iio/iio-private.h"

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <utility>

namespace {

// Dereferences dev->ctx without a check; only ops may be null.
const iio_backend_ops *ops_of(const iio_device *dev) { return dev->ctx->ops; }

// Shared by device, buffer and debug attributes, with type selecting the group. Unlike channel
// attributes, the name is passed to the back end as given, without lookup.
ssize_t read_attr(const iio_device *dev, const char *attr, char *dst, size_t len,
                  iio_attr_type type) {
  const iio_backend_ops *ops = ops_of(dev);
  if (!ops || !ops->read_device_attr)
    return -ENOSYS;
  return ops->read_device_attr(dev, attr, dst, len, type);
}

ssize_t write_attr(const iio_device *dev, const char *attr, const char *src, size_t len,
                   iio_attr_type type) {
  const iio_backend_ops *ops = ops_of(dev);
  if (!ops || !ops->write_device_attr)
    return -ENOSYS;
  return ops->write_device_attr(dev, attr, src, len, type);
}

// Returns null for an index past the end.
const char *list_at(const std::vector<std::string> &list, unsigned int index) {
  return index < list.size() ? list[index].c_str() : nullptr;
}

// Binds device and attribute for the iio_attr_read_* helpers, which then go through
// iio_device_attr_read.
auto reader(const iio_device *dev, const char *attr) {
  return [dev, attr](char *dst, size_t len) { return iio_device_attr_read(dev, attr, dst, len); };
}

// Write counterpart of reader.
auto writer(const iio_device *dev, const char *attr) {
  return [dev, attr](const char *src, size_t len) {
    return iio_device_attr_write(dev, attr, src, len);
  };
}

} // namespace

// Outside the anonymous namespace, so other files can use it. It returns the list's own string,
// not name, and null for a null or unknown name.
const char *find_attr_name(const std::vector<std::string> &list, const char *name) {
  if (!name)
    return nullptr;
  for (const auto &n : list)
    if (n == name)
      return n.c_str();
  return nullptr;
}

extern "C" const iio_context *iio_device_get_context(const iio_device *dev) { return dev->ctx; }
extern "C" const char *iio_device_get_id(const iio_device *dev) { return dev->id.c_str(); }
extern "C" const char *iio_device_get_name(const iio_device *dev) {
  return dev->name ? dev->name->c_str() : nullptr;
}
extern "C" const char *iio_device_get_label(const iio_device *dev) {
  return dev->label ? dev->label->c_str() : nullptr;
}

// All three must hold: no channels, a name, and an id starting with "trigger". "trigger0" with a
// name qualifies; an id shorter than 7 characters never does.
extern "C" bool iio_device_is_trigger(const iio_device *dev) {
  return dev->channels.empty() && dev->name && dev->id.compare(0, 7, "trigger") == 0;
}

extern "C" unsigned int iio_device_get_channels_count(const iio_device *dev) {
  return static_cast<unsigned int>(dev->channels.size());
}

extern "C" iio_channel *iio_device_get_channel(const iio_device *dev, unsigned int index) {
  return index < dev->channels.size() ? dev->channels[index].get() : nullptr;
}

// Matches the id or the name, only among channels of the given direction, and returns the first in
// channel order.
extern "C" iio_channel *iio_device_find_channel(const iio_device *dev, const char *name,
                                                bool output) {
  if (!name)
    return nullptr;
  for (const auto &chn : dev->channels)
    if (chn->is_output == output && (chn->id == name || (chn->name && *chn->name == name)))
      return chn.get();
  return nullptr;
}

extern "C" unsigned int iio_device_get_attrs_count(const iio_device *dev) {
  return static_cast<unsigned int>(dev->attrs.size());
}
extern "C" const char *iio_device_get_attr(const iio_device *dev, unsigned int index) {
  return list_at(dev->attrs, index);
}
extern "C" const char *iio_device_find_attr(const iio_device *dev, const char *name) {
  return find_attr_name(dev->attrs, name);
}
extern "C" unsigned int iio_device_get_buffer_attrs_count(const iio_device *dev) {
  return static_cast<unsigned int>(dev->buffer_attrs.size());
}
extern "C" const char *iio_device_get_buffer_attr(const iio_device *dev, unsigned int index) {
  return list_at(dev->buffer_attrs, index);
}
extern "C" const char *iio_device_find_buffer_attr(const iio_device *dev, const char *name) {
  return find_attr_name(dev->buffer_attrs, name);
}
extern "C" unsigned int iio_device_get_debug_attrs_count(const iio_device *dev) {
  return static_cast<unsigned int>(dev->debug_attrs.size());
}
extern "C" const char *iio_device_get_debug_attr(const iio_device *dev, unsigned int index) {
  return list_at(dev->debug_attrs, index);
}
extern "C" const char *iio_device_find_debug_attr(const iio_device *dev, const char *name) {
  return find_attr_name(dev->debug_attrs, name);
}

extern "C" void iio_device_set_data(iio_device *dev, void *data) { dev->userdata = data; }
extern "C" void *iio_device_get_data(const iio_device *dev) { return dev->userdata; }

extern "C" ssize_t iio_device_attr_read(const iio_device *dev, const char *attr, char *dst,
                                        size_t len) {
  return read_attr(dev, attr, dst, len, IIO_ATTR_TYPE_DEVICE);
}
extern "C" ssize_t iio_device_attr_write(const iio_device *dev, const char *attr, const char *src,
                                         size_t len) {
  return write_attr(dev, attr, src, len, IIO_ATTR_TYPE_DEVICE);
}
extern "C" ssize_t iio_device_buffer_attr_read(const iio_device *dev, const char *attr, char *dst,
                                               size_t len) {
  return read_attr(dev, attr, dst, len, IIO_ATTR_TYPE_BUFFER);
}
extern "C" ssize_t iio_device_buffer_attr_write(const iio_device *dev, const char *attr,
                                                const char *src, size_t len) {
  return write_attr(dev, attr, src, len, IIO_ATTR_TYPE_BUFFER);
}
extern "C" ssize_t iio_device_debug_attr_read(const iio_device *dev, const char *attr, char *dst,
                                              size_t len) {
  return read_attr(dev, attr, dst, len, IIO_ATTR_TYPE_DEBUG);
}
extern "C" ssize_t iio_device_debug_attr_write(const iio_device *dev, const char *attr,
                                               const char *src, size_t len) {
  return write_attr(dev, attr, src, len, IIO_ATTR_TYPE_DEBUG);
}

// Parsing is done by the shared helper; the read goes through iio_device_attr_read.
extern "C" int iio_device_attr_read_longlong(const iio_device *dev, const char *attr,
                                             long long *val) {
  return iio_attr_read_longlong(reader(dev, attr), val);
}
extern "C" int iio_device_attr_read_bool(const iio_device *dev, const char *attr, bool *val) {
  return iio_attr_read_bool(reader(dev, attr), val);
}
extern "C" int iio_device_attr_read_double(const iio_device *dev, const char *attr, double *val) {
  return iio_attr_read_double(reader(dev, attr), val);
}
extern "C" int iio_device_attr_write_longlong(const iio_device *dev, const char *attr,
                                              long long val) {
  return iio_attr_write_longlong(writer(dev, attr), val);
}
extern "C" int iio_device_attr_write_bool(const iio_device *dev, const char *attr, bool val) {
  return iio_attr_write_bool(writer(dev, attr), val);
}
extern "C" int iio_device_attr_write_double(const iio_device *dev, const char *attr, double val) {
  return iio_attr_write_double(writer(dev, attr), val);
}

// Triggers are handled entirely by the back end; without it, -ENOSYS.
extern "C" int iio_device_get_trigger(const iio_device *dev, const iio_device **trigger) {
  const iio_backend_ops *ops = ops_of(dev);
  if (!ops || !ops->get_trigger)
    return -ENOSYS;
  return ops->get_trigger(dev, trigger);
}

extern "C" int iio_device_set_trigger(const iio_device *dev, const iio_device *trigger) {
  const iio_backend_ops *ops = ops_of(dev);
  if (!ops || !ops->set_trigger)
    return -ENOSYS;
  return ops->set_trigger(dev, trigger);
}

extern "C" int iio_device_set_kernel_buffers_count(const iio_device *dev, unsigned int count) {
  const iio_backend_ops *ops = ops_of(dev);
  if (!ops || !ops->set_kernel_buffers_count)
    return -ENOSYS;
  return ops->set_kernel_buffers_count(dev, count);
}

// words must equal the mask size iio_context_init gives, or -EINVAL. Enabled channels are laid out
// in sorted order, each aligned to its own size. With 2, 4 and 2 byte channels: 2, then 2 rounds
// up to 4 plus 4 gives 8, then 10. Rounding to the largest, 4, gives 12.
extern "C" ssize_t iio_device_get_sample_size_mask(const iio_device *dev, const uint32_t *mask,
                                                   size_t words) {
  if (words != (dev->channels.size() + 31) / 32)
    return -EINVAL;
  size_t size = 0;
  // Starting at 1 lets an empty mask give 0 and keeps the final modulo off zero.
  size_t largest = 1;
  long prev_index = -1;
  bool counted = false;
  for (const auto &chn : dev->channels) {
    // Sorting puts negative indexes last, so the first one ends the layout.
    if (chn->index < 0)
      break;
    unsigned int n = chn->number;
    if (!(mask[n / 32] & (1u << (n % 32))))
      continue;
    // Consecutive enabled channels with the same index share one storage unit, counted once.
    if (counted && chn->index == prev_index)
      continue; // shares the previous counted channel's storage
    // Bits rounded down to bytes, times the repeat count. Under 8 bits gives 0 and the mask is
    // refused.
    size_t len = static_cast<size_t>(chn->format.length / 8) * chn->format.repeat;
    if (len == 0)
      return -EINVAL; // impossible layout; refused by the reader
    if (len > largest)
      largest = len;
    // Aligns up to a multiple of len and adds len in one step: size 2, len 4 adds 2 * 4 - 2 = 6,
    // giving 8.
    size += (size % len != 0) ? 2 * len - size % len : len;
    prev_index = chn->index;
    counted = true;
  }
  // Pads the sample to a multiple of its largest element, so consecutive samples stay aligned.
  if (size % largest)
    size += largest - size % largest;
  return static_cast<ssize_t>(size);
}

extern "C" ssize_t iio_device_get_sample_size(const iio_device *dev) {
  return iio_device_get_sample_size_mask(dev, dev->mask.data(), dev->mask.size());
}

// Exchange sort until a pass makes no swap. Non-negative indexes go first in ascending order,
// equal indexes by ascending shift, and negatives after them in their original order, since only
// strict comparisons swap.
void iio_device_sort_channels(iio_device *dev) {
  auto &chans = dev->channels;
  bool swapped;
  do {
    swapped = false;
    for (size_t i = 1; i < chans.size(); ++i) {
      const iio_channel *a = chans[i - 1].get();
      const iio_channel *b = chans[i].get();
      bool swap;
      if (b->index >= 0 && a->index == b->index)
        swap = b->format.shift < a->format.shift;
      else
        swap = b->index >= 0 && (a->index < 0 || b->index < a->index);
      if (swap) {
        std::swap(chans[i - 1], chans[i]);
        swapped = true;
      }
    }
  } while (swapped);
  // Renumbering after the sort makes each number the channel's position and its mask bit, so mask
  // bits follow buffer layout order.
  for (size_t i = 0; i < chans.size(); ++i)
    chans[i]->number = static_cast<unsigned int>(i);
}
