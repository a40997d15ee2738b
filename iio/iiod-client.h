// Client side of the iiod protocol (with the buffer extension "OPEN2",
// "READBUF2", "WRITEBUF2") over a byte transport supplied by a back end.
//
// A back end creates one client per context with its three transport
// functions. Every call names the stream it runs on: the back end's own handle
// for a connection or pipe (the context's connection for attribute, trigger,
// version, time-out and "PRINT" commands; a device's connection for buffer
// commands). The client hands the stream back to the transport unchanged.
//
// A transport error, a time-out or a malformed reply inside an exchange leaves
// the stream out of step with the server, so the client marks that stream
// broken (calling the optional discard hook once): every later command on it
// answers -EPIPE without any I/O. open/open2 clear the mark of their stream,
// as they are only sent on a connection or pipe the back end has just made.
#pragma once

#include "iio/iio-private.h"

#include <cstddef>
#include <cstdint>

struct iiod_client;

struct iiod_client_ops {
  // Bytes written (> 0) or a negative errno; 0 counts as a closed stream.
  ssize_t (*write)(void *pdata, void *stream, const char *src, size_t len);
  // Bytes read (> 0) or a negative errno; 0 counts as a closed stream.
  ssize_t (*read)(void *pdata, void *stream, char *dst, size_t len);
  // One line including its line feed (or what one transfer delivered), or a
  // negative errno. Never more than len bytes.
  ssize_t (*read_line)(void *pdata, void *stream, char *dst, size_t len);
  // Optional: the stream went out of step; shut it (close the socket, reset
  // the pipe, flush input) so no late reply is ever read.
  void (*discard)(void *pdata, void *stream);
};

// Largest "PRINT" description accepted from a device.
constexpr size_t IIOD_MAX_DESCRIPTION = IIO_XML_MAX_SIZE;

// NULL with errno ENOMEM on failure. ops must outlive the client.
iiod_client *iiod_client_new(void *pdata, const iiod_client_ops *ops);
void iiod_client_destroy(iiod_client *client);

// The client lock. Attribute, trigger, version, time-out and "PRINT" commands
// take it themselves; a back end whose buffer commands share the context's
// stream (serial) holds it around them.
void iiod_client_mutex_lock(iiod_client *client);
void iiod_client_mutex_unlock(iiod_client *client);

bool iiod_client_stream_broken(iiod_client *client, void *stream);
// Marks a stream broken from the back end's side (e.g. after cancel).
void iiod_client_break_stream(iiod_client *client, void *stream);

// ---- commands that take the client lock ----

int iiod_client_get_version(iiod_client *client, void *stream, unsigned int *major,
                            unsigned int *minor, char git_tag[8]);
int iiod_client_get_trigger(iiod_client *client, void *stream, const iio_device *dev,
                            const iio_device **trigger);
int iiod_client_set_trigger(iiod_client *client, void *stream, const iio_device *dev,
                            const iio_device *trigger);
int iiod_client_set_kernel_buffers_count(iiod_client *client, void *stream, const iio_device *dev,
                                         unsigned int count);
int iiod_client_set_timeout(iiod_client *client, void *stream, unsigned int timeout_ms);
// chn NULL: a device attribute of the given type; otherwise a channel attribute.
ssize_t iiod_client_read_attr(iiod_client *client, void *stream, const iio_device *dev,
                              const iio_channel *chn, const char *attr, char *dst, size_t len,
                              iio_attr_type type);
ssize_t iiod_client_write_attr(iiod_client *client, void *stream, const iio_device *dev,
                               const iio_channel *chn, const char *attr, const char *src,
                               size_t len, iio_attr_type type);
// "PRINT": a context read from the device's description, not finished yet:
// the back end sets name, ops and private data, adds its attributes and then
// calls iio_context_init. NULL with errno on failure.
iio_context *iiod_client_create_context(iiod_client *client, void *stream);

// ---- buffer commands: no client lock (the back end's device lock) ----

int iiod_client_open_unlocked(iiod_client *client, void *stream, const iio_device *dev,
                              size_t samples, bool cyclic);
int iiod_client_open2_unlocked(iiod_client *client, void *stream, const iio_device *dev,
                               size_t samples, bool cyclic);
int iiod_client_close_unlocked(iiod_client *client, void *stream, const iio_device *dev);
// "READBUF": fills dst with len bytes from as many chunks as the server sends.
ssize_t iiod_client_read_unlocked(iiod_client *client, void *stream, const iio_device *dev,
                                  void *dst, size_t len, uint32_t *mask, size_t words);
// "READBUF2": exactly one chunk of at most capacity bytes (-EIO, stream kept
// in step, when the server announces more or not a whole number of samples).
ssize_t iiod_client_read2_unlocked(iiod_client *client, void *stream, const iio_device *dev,
                                   void *dst, size_t len, size_t capacity, uint32_t *mask,
                                   size_t words);
// read2's argument checks: a length, within the capacity, the device's word
// count.
bool iiod_client_read2_arguments_ok(const iio_device *dev, size_t len, size_t capacity,
                                    size_t words);
// The two halves of read2, for a back end that sends the next request before
// its caller asks: the "READBUF2" line alone (0 or -errno), and the reply of
// one sent before (the same checks and results as read2).
int iiod_client_send_read2_unlocked(iiod_client *client, void *stream, const iio_device *dev,
                                    size_t len);
ssize_t iiod_client_read2_reply_unlocked(iiod_client *client, void *stream, const iio_device *dev,
                                         void *dst, size_t len, size_t capacity, uint32_t *mask,
                                         size_t words);
// Reads a "READBUF2" reply away (a server error or an empty chunk included);
// 0 or the transport error, the stream broken then.
int iiod_client_skip_read2_reply_unlocked(iiod_client *client, void *stream, const iio_device *dev);
ssize_t iiod_client_write_unlocked(iiod_client *client, void *stream, const iio_device *dev,
                                   const void *src, size_t len);
ssize_t iiod_client_write2_unlocked(iiod_client *client, void *stream, const iio_device *dev,
                                    const void *src, size_t len);

// ---- the context connection's operations, shared by the back ends ----

// A back end's context connection: its client and the stream it talks on.
struct iiod_conn {
  iiod_client *client;
  void *stream;
};

// Back-end operations that run one command on the context connection,
// reached through Conn(ctx).
template <iiod_conn (*Conn)(const iio_context *)> struct iiod_context_ops {
  static int set_kernel_buffers_count(const iio_device *dev, unsigned int count) {
    const iiod_conn c = Conn(dev->ctx);
    return iiod_client_set_kernel_buffers_count(c.client, c.stream, dev, count);
  }
  static ssize_t read_device_attr(const iio_device *dev, const char *attr, char *dst, size_t len,
                                  iio_attr_type type) {
    const iiod_conn c = Conn(dev->ctx);
    return iiod_client_read_attr(c.client, c.stream, dev, nullptr, attr, dst, len, type);
  }
  static ssize_t write_device_attr(const iio_device *dev, const char *attr, const char *src,
                                   size_t len, iio_attr_type type) {
    const iiod_conn c = Conn(dev->ctx);
    return iiod_client_write_attr(c.client, c.stream, dev, nullptr, attr, src, len, type);
  }
  static ssize_t read_channel_attr(const iio_channel *chn, const char *attr, char *dst,
                                   size_t len) {
    const iiod_conn c = Conn(chn->dev->ctx);
    return iiod_client_read_attr(c.client, c.stream, chn->dev, chn, attr, dst, len,
                                 IIO_ATTR_TYPE_DEVICE);
  }
  static ssize_t write_channel_attr(const iio_channel *chn, const char *attr, const char *src,
                                    size_t len) {
    const iiod_conn c = Conn(chn->dev->ctx);
    return iiod_client_write_attr(c.client, c.stream, chn->dev, chn, attr, src, len,
                                  IIO_ATTR_TYPE_DEVICE);
  }
  static int get_trigger(const iio_device *dev, const iio_device **trigger) {
    const iiod_conn c = Conn(dev->ctx);
    return iiod_client_get_trigger(c.client, c.stream, dev, trigger);
  }
  static int set_trigger(const iio_device *dev, const iio_device *trigger) {
    const iiod_conn c = Conn(dev->ctx);
    return iiod_client_set_trigger(c.client, c.stream, dev, trigger);
  }
  static int get_version(const iio_context *ctx, unsigned int *major, unsigned int *minor,
                         char git_tag[8]) {
    const iiod_conn c = Conn(ctx);
    return iiod_client_get_version(c.client, c.stream, major, minor, git_tag);
  }
};
