// A back end made of scripted operation slots, installed on a context read
// from a description. Each slot records its calls and answers what the test
// set; read2 copies the next queued chunk (bytes and mask) into the area.
#pragma once

#include "iio/iio-private.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct SlotBackend {
  struct Chunk {
    std::string bytes;
    std::vector<uint32_t> mask;
    ssize_t result = 0; // used when bytes is empty: 0 or -errno
  };

  // Answers to the attribute reads, by name; a negative number is an error.
  std::map<std::string, std::string> attrs{{"BufferSize", "65536"}};
  std::map<std::string, int> attr_errors;
  std::map<std::string, std::string> written; // attribute writes, value bytes as sent

  int open2_result = 0;
  std::deque<Chunk> chunks;
  std::deque<ssize_t> write2_results; // per call: accepted bytes or -errno; empty: all
  std::string pushed;                 // every byte accepted by write2

  int open2_calls = 0, close_calls = 0, cancel_calls = 0, read2_calls = 0;
  size_t last_samples = 0;
  bool last_cyclic = false;
  size_t last_len = 0, last_capacity = 0;

  iio_backend_ops ops{};

  SlotBackend() {
    ops.read_device_attr = s_read_attr;
    ops.write_device_attr = s_write_attr;
    ops.read_channel_attr = s_read_chn_attr;
    ops.write_channel_attr = s_write_chn_attr;
    ops.open2 = s_open2;
    ops.close = s_close;
    ops.cancel = s_cancel;
    ops.read2 = s_read2;
    ops.write2 = s_write2;
  }

  // Points the context at this back end (the context frees no private data).
  void install(iio_context *ctx) {
    ctx->ops = &ops;
    ctx->pdata = this;
  }

private:
  static SlotBackend *of(const iio_device *dev) {
    return static_cast<SlotBackend *>(dev->ctx->pdata);
  }

  static ssize_t answer(SlotBackend *b, const std::string &key, char *dst, size_t len) {
    auto e = b->attr_errors.find(key);
    if (e != b->attr_errors.end())
      return e->second;
    auto it = b->attrs.find(key);
    if (it == b->attrs.end())
      return -ENOENT;
    if (it->second.size() + 1 > len)
      return -EIO;
    memcpy(dst, it->second.c_str(), it->second.size() + 1);
    return static_cast<ssize_t>(it->second.size());
  }
  static ssize_t s_read_attr(const iio_device *dev, const char *attr, char *dst, size_t len,
                             iio_attr_type) {
    return answer(of(dev), attr ? attr : "", dst, len);
  }
  static ssize_t s_write_attr(const iio_device *dev, const char *attr, const char *src, size_t len,
                              iio_attr_type) {
    of(dev)->written[attr ? attr : ""] = std::string(src, len);
    return static_cast<ssize_t>(len);
  }
  static ssize_t s_read_chn_attr(const iio_channel *chn, const char *attr, char *dst, size_t len) {
    return answer(of(chn->dev), chn->id + "/" + (attr ? attr : ""), dst, len);
  }
  static ssize_t s_write_chn_attr(const iio_channel *chn, const char *attr, const char *src,
                                  size_t len) {
    of(chn->dev)->written[chn->id + "/" + (attr ? attr : "")] = std::string(src, len);
    return static_cast<ssize_t>(len);
  }
  static int s_open2(const iio_device *dev, size_t samples, bool cyclic) {
    SlotBackend *b = of(dev);
    ++b->open2_calls;
    b->last_samples = samples;
    b->last_cyclic = cyclic;
    return b->open2_result;
  }
  static int s_close(const iio_device *dev) {
    ++of(dev)->close_calls;
    return 0;
  }
  static void s_cancel(const iio_device *dev) { ++of(dev)->cancel_calls; }
  static ssize_t s_read2(const iio_device *dev, void *dst, size_t len, size_t capacity,
                         uint32_t *mask, size_t words) {
    SlotBackend *b = of(dev);
    ++b->read2_calls;
    b->last_len = len;
    b->last_capacity = capacity;
    if (b->chunks.empty())
      return -ETIMEDOUT;
    Chunk c = std::move(b->chunks.front());
    b->chunks.pop_front();
    if (c.bytes.empty())
      return c.result;
    memcpy(dst, c.bytes.data(), std::min(c.bytes.size(), capacity));
    if (mask)
      std::copy_n(c.mask.begin(), std::min(words, c.mask.size()), mask);
    return static_cast<ssize_t>(c.bytes.size());
  }
  static ssize_t s_write2(const iio_device *dev, const void *src, size_t len) {
    SlotBackend *b = of(dev);
    ssize_t n = static_cast<ssize_t>(len);
    if (!b->write2_results.empty()) {
      n = b->write2_results.front();
      b->write2_results.pop_front();
    }
    if (n > 0)
      b->pushed.append(static_cast<const char *>(src), std::min(static_cast<size_t>(n), len));
    return n;
  }
};
