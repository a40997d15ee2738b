// Sample buffers with the buffer extension ("OPEN2", "READBUF2",
// "WRITEBUF2"): an area of the device's "BufferSize" bytes that chunks are
// received into and pushes are sent from.
#include "iio/iio-private.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

const iio_backend_ops *ops_of(const iio_device *dev) { return dev->ctx ? dev->ctx->ops : nullptr; }

bool bit_set(const std::vector<uint32_t> &mask, unsigned int n) {
  return n / 32 < mask.size() && (mask[n / 32] >> (n % 32) & 1u);
}

// "BufferSize" as a positive byte count within IIO_BUFFER_MAX_SIZE; -errno.
int read_buffer_size(const iio_device *dev, const iio_backend_ops *ops, uint64_t *size) {
  if (!ops || !ops->read_device_attr)
    return -ENOSYS;
  long long value;
  int r = iio_device_attr_read_longlong(dev, "BufferSize", &value);
  if (r < 0)
    return r;
  // A size of zero or below, or one no host could hold, is a broken device.
  if (value <= 0 || static_cast<uint64_t>(value) > IIO_BUFFER_MAX_SIZE)
    return -EINVAL;
  *size = static_cast<uint64_t>(value);
  return 0;
}

// Every bit of a received mask names a channel the device can send in a
// buffer: one of its channels, a scan element, and of the direction of the
// channels asked for.
bool mask_names_scan_channels(const iio_device *dev, const std::vector<uint32_t> &mask,
                              const std::vector<uint32_t> &requested) {
  bool output = false;
  for (const auto &c : dev->channels)
    if (bit_set(requested, c->number)) {
      output = c->is_output;
      break;
    }
  std::vector<uint32_t> known(mask.size(), 0u);
  for (const auto &c : dev->channels)
    if (c->index >= 0 && c->is_output == output && c->number / 32 < known.size())
      known[c->number / 32] |= 1u << (c->number % 32);
  for (size_t i = 0; i < mask.size(); ++i)
    if (mask[i] & ~known[i])
      return false;
  return true;
}

// Sample size of a mask as a 32-bit count; -errno.
int sample_size_of(const iio_device *dev, const std::vector<uint32_t> &mask, uint32_t *out) {
  ssize_t s = iio_device_get_sample_size_mask(dev, mask.data(), mask.size());
  if (s < 0)
    return static_cast<int>(s);
  if (static_cast<uint64_t>(s) > UINT32_MAX)
    return -EINVAL;
  *out = static_cast<uint32_t>(s);
  return 0;
}

iio_buffer *fail(int err) {
  errno = err < 0 ? -err : err;
  return nullptr;
}

} // namespace

extern "C" iio_buffer *iio_device_create_buffer2(const iio_device *dev, size_t samples_count,
                                                 bool cyclic) {
  if (!dev)
    return fail(EINVAL);
  const iio_backend_ops *ops = ops_of(dev);

  uint64_t buffer_size = 0;
  int ret = read_buffer_size(dev, ops, &buffer_size);
  if (ret < 0)
    return fail(ret);

  uint32_t sample_size = 0;
  ret = sample_size_of(dev, dev->mask, &sample_size);
  if (ret < 0)
    return fail(ret);
  if (sample_size == 0 || samples_count == 0)
    return fail(EINVAL);

  uint64_t length;
  if (__builtin_mul_overflow(static_cast<uint64_t>(samples_count),
                             static_cast<uint64_t>(sample_size), &length) ||
      length > buffer_size)
    return fail(EINVAL);

  std::unique_ptr<iio_buffer> buf(new (std::nothrow) iio_buffer);
  if (!buf)
    return fail(ENOMEM);
  try {
    buf->mask = dev->mask;
    buf->requested = dev->mask;
    buf->received = dev->mask;
  } catch (const std::bad_alloc &) {
    return fail(ENOMEM);
  }
  buf->area.reset(static_cast<char *>(std::calloc(buffer_size, 1)));
  if (!buf->area)
    return fail(ENOMEM);
  buf->dev = dev;
  buf->buffer_size = buffer_size;
  buf->length = length;
  buf->dev_sample_size = sample_size;

  if (std::none_of(dev->mask.begin(), dev->mask.end(), [](uint32_t w) { return w != 0; }))
    return fail(EINVAL);

  if (!ops->open2)
    return fail(ENOSYS);
  ret = ops->open2(dev, samples_count, cyclic);
  if (ret < 0)
    return fail(ret);

  // From here on the device's buffer is open: every failure closes it.
  auto close_and_fail = [&](int err) {
    if (ops->close)
      ops->close(dev);
    return fail(err);
  };
  // No back end offers get_buffer, so the buffer is never high-speed and
  // keeps a block of its own.
  buf->buffer.reset(new (std::nothrow) char[length]);
  if (!buf->buffer)
    return close_and_fail(ENOMEM);
  ret = sample_size_of(dev, buf->mask, &buf->sample_size);
  if (ret < 0)
    return close_and_fail(ret);
  buf->data_length = length;
  return buf.release();
}

extern "C" void iio_buffer_destroy(iio_buffer *buf) {
  if (!buf)
    return;
  const iio_backend_ops *ops = ops_of(buf->dev);
  if (ops && ops->close)
    ops->close(buf->dev);
  delete buf;
}

extern "C" ssize_t iio_buffer_refill2(iio_buffer *buf) {
  const iio_backend_ops *ops = ops_of(buf->dev);
  if (!ops || !ops->read2)
    return -ENOSYS;
  std::fill(buf->received.begin(), buf->received.end(), 0u);
  ssize_t r = ops->read2(buf->dev, buf->area.get(), buf->length, buf->buffer_size,
                         buf->received.data(), buf->received.size());
  // Until a chunk is accepted the area holds nothing valid.
  buf->data_length = 0;
  if (r < 0)
    return r;
  if (static_cast<uint64_t>(r) > buf->buffer_size)
    return -EIO;
  if (r == 0)
    return 0; // an empty chunk carries no mask
  // Every channel asked for must be in the chunk; otherwise a channel would
  // be read from another one's bytes. Extra channels are laid out by the mask.
  for (size_t i = 0; i < buf->requested.size(); ++i)
    if (buf->requested[i] & ~buf->received[i])
      return -EIO;
  // A bit of no channel that could be in the chunk: the mask is not the
  // buffer's, and neither is the layout of its bytes.
  if (!mask_names_scan_channels(buf->dev, buf->received, buf->requested))
    return -EIO;
  uint32_t sample_size = 0;
  int ret = sample_size_of(buf->dev, buf->received, &sample_size);
  if (ret < 0)
    return ret;
  if (sample_size == 0 || static_cast<uint64_t>(r) % sample_size != 0)
    return -EIO;
  std::copy(buf->received.begin(), buf->received.end(), buf->mask.begin());
  buf->sample_size = sample_size;
  buf->data_length = static_cast<uint64_t>(r);
  return r;
}

extern "C" ssize_t iio_buffer_push2(iio_buffer *buf) {
  const iio_backend_ops *ops = ops_of(buf->dev);
  ssize_t ret = 0;
  uint64_t total = buf->data_length;
  uint64_t sent = 0;
  if (!ops || !ops->write2) {
    ret = -ENOSYS;
  } else {
    while (sent < total) {
      ssize_t w = ops->write2(buf->dev, buf->area.get() + sent, total - sent);
      if (w < 0) {
        ret = w;
        break;
      }
      // No progress, or more accepted than was offered: the peer is broken.
      if (w == 0 || static_cast<uint64_t>(w) > total - sent) {
        ret = -EIO;
        break;
      }
      sent += static_cast<uint64_t>(w);
    }
  }
  buf->data_length = buf->length;
  return ret < 0 ? ret : static_cast<ssize_t>(sent);
}

extern "C" void iio_buffer_cancel(iio_buffer *buf) {
  const iio_backend_ops *ops = ops_of(buf->dev);
  if (ops && ops->cancel)
    ops->cancel(buf->dev);
}

extern "C" int iio_buffer_set_stall_limit(iio_buffer *buf, unsigned int ms) {
  const iio_backend_ops *ops = ops_of(buf->dev);
  if (!ops || !ops->set_stall_limit)
    return -ENOSYS;
  return ops->set_stall_limit(buf->dev, ms);
}

extern "C" int iio_buffer_set_read_ahead(iio_buffer *buf, bool on) {
  const iio_backend_ops *ops = ops_of(buf->dev);
  if (!ops || !ops->set_read_ahead)
    return -ENOSYS;
  return ops->set_read_ahead(buf->dev, on);
}

extern "C" const iio_device *iio_buffer_get_device(const iio_buffer *buf) { return buf->dev; }

extern "C" void *iio_buffer_first(const iio_buffer *buf, const iio_channel *chn) {
  char *end = buf->area.get() + buf->data_length;
  if (!chn || chn->dev != buf->dev || chn->index < 0)
    return end;
  // Enabled on the device and carried by the buffer's layout.
  if (!bit_set(buf->dev->mask, chn->number) || !bit_set(buf->mask, chn->number))
    return end;

  uint64_t pos = 0;
  long prev_index = -1;
  bool counted = false;
  for (const auto &c : buf->dev->channels) {
    if (c->index < 0 || c->index == chn->index)
      break;
    if (!bit_set(buf->mask, c->number))
      continue;
    if (counted && c->index == prev_index)
      continue; // stored once with the previous channel
    uint64_t len = static_cast<uint64_t>(c->format.length / 8) * c->format.repeat;
    if (len == 0)
      return end;
    pos = (pos + len - 1) / len * len + len;
    prev_index = c->index;
    counted = true;
  }
  uint64_t len = chn->format.length / 8;
  if (len == 0)
    return end;
  pos = (pos + len - 1) / len * len;
  return buf->area.get() + pos;
}

extern "C" void *iio_buffer_start(const iio_buffer *buf) { return buf->area.get(); }

extern "C" void *iio_buffer_end(const iio_buffer *buf) {
  return buf->area.get() + buf->data_length;
}

extern "C" ptrdiff_t iio_buffer_step(const iio_buffer *buf) {
  return static_cast<ptrdiff_t>(buf->sample_size);
}

extern "C" void iio_buffer_set_data(iio_buffer *buf, void *data) { buf->userdata = data; }

extern "C" void *iio_buffer_get_data(const iio_buffer *buf) { return buf->userdata; }
