// Sample buffers over a scripted back end: creation checks, layout of the
// area, refill and push rules.
#include "fake_transport.h"
#include "iio_fixtures.h"
#include "slot_backend.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct BufferDeleter {
  void operator()(iio_buffer *b) const { iio_buffer_destroy(b); }
};
using BufferPtr = std::unique_ptr<iio_buffer, BufferDeleter>;

const char kS16[] = "le:S16/16&gt;&gt;0";
const char kS32[] = "le:S32/32&gt;&gt;0";

// A device "dev0" with one channel per format; indices as given (-1: no scan
// element).
std::string device_xml(const std::vector<std::pair<std::string, long>> &channels) {
  std::string xml = R"(<?xml version="1.0"?><context><device id="dev0" name="adc">)";
  for (size_t i = 0; i < channels.size(); ++i) {
    xml += "<channel id=\"voltage" + std::to_string(i) + "\" type=\"input\">";
    if (channels[i].second >= 0)
      xml += "<scan-element index=\"" + std::to_string(channels[i].second) + "\" format=\"" +
             channels[i].first + "\" />";
    xml += "</channel>";
  }
  xml += R"(<attribute name="BufferSize" /></device></context>)";
  return xml;
}

class BufferTest : public ::testing::Test {
protected:
  void load(const std::string &xml) {
    ctx = make_xml_context(xml);
    ASSERT_NE(ctx, nullptr);
    backend.install(ctx.get());
    dev = iio_context_get_device(ctx.get(), 0);
    ASSERT_NE(dev, nullptr);
  }
  void load_channels(int n, const char *format = kS32) { load(device_with_channels(n, format)); }
  iio_channel *chn(unsigned i) { return iio_device_get_channel(dev, i); }
  void enable_all() {
    for (unsigned i = 0; i < iio_device_get_channels_count(dev); ++i)
      iio_channel_enable(chn(i));
  }
  BufferPtr create(size_t samples, bool cyclic = false) {
    errno = 0;
    return BufferPtr(iio_device_create_buffer2(dev, samples, cyclic));
  }
  static std::vector<uint32_t> mask_of(std::initializer_list<unsigned> bits) {
    std::vector<uint32_t> m(1, 0);
    for (unsigned b : bits)
      m[0] |= 1u << b;
    return m;
  }
  char *area(const BufferPtr &b) { return static_cast<char *>(iio_buffer_start(b.get())); }
  ptrdiff_t offset(const BufferPtr &b, unsigned channel) {
    return static_cast<char *>(iio_buffer_first(b.get(), chn(channel))) - area(b);
  }

  SlotBackend backend;
  ContextPtr ctx;
  iio_device *dev = nullptr;
};

TEST_F(BufferTest, CreationChecksBufferSizeAndLength) {
  struct Case {
    const char *buffer_size; // nullptr: the read fails with -EIO
    size_t samples;
    int error; // expected errno, 0: created
  } cases[] = {
      {"65536", 4096, 0},      // 4 x 32-bit channels: 16 bytes a sample, exactly full
      {"65536", 4097, EINVAL}, // one sample more than fits
      {"0x10000", 4096, 0},    // base-0 parse
      {"65536\n", 1, 0},       // trailing text after the number
      {"abc", 1, EINVAL},      // no number
      {"", 1, EINVAL},
      {"0", 1, EINVAL},
      {"-1", 1, EINVAL}, // negative sizes are refused, not read as huge
      {"-65536", 1, EINVAL},
      {"0x7fffffffffffffff", 1, EINVAL}, // more than any host would allocate
      {"99999999999999999999", 1, EINVAL},
      {"65536", 0, EINVAL}, // no samples
      // samples x 16 wraps to 16 bytes without an overflow check
      {"65536", (SIZE_MAX / 16) + 2, EINVAL},
      {nullptr, 1, EIO},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << (c.buffer_size ? c.buffer_size : "(read error)") << " / " << c.samples);
    backend = SlotBackend();
    load_channels(4);
    enable_all();
    if (c.buffer_size)
      backend.attrs["BufferSize"] = c.buffer_size;
    else
      backend.attr_errors["BufferSize"] = -EIO;
    BufferPtr b = create(c.samples);
    if (c.error) {
      EXPECT_EQ(b, nullptr);
      EXPECT_EQ(errno, c.error);
      EXPECT_EQ(backend.open2_calls, 0);
    } else {
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(backend.open2_calls, 1);
      EXPECT_EQ(b->length, c.samples * 16);
      EXPECT_EQ(b->buffer_size, 65536u);
    }
    b.reset();
    EXPECT_EQ(backend.close_calls, c.error ? 0 : 1);
  }
}

TEST_F(BufferTest, CreationRefusalsLeaveNothingOpen) {
  load_channels(2);
  // No channel enabled.
  EXPECT_EQ(create(8), nullptr);
  EXPECT_EQ(errno, EINVAL);
  enable_all();

  // The device's buffer cannot be opened: its error, nothing to close.
  backend.open2_result = -EBUSY;
  EXPECT_EQ(create(8), nullptr);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(backend.open2_calls, 1);
  backend.open2_result = 0;

  // Back ends without the slots.
  backend.ops.open2 = nullptr;
  EXPECT_EQ(create(8), nullptr);
  EXPECT_EQ(errno, ENOSYS);
  backend.ops.read_device_attr = nullptr;
  EXPECT_EQ(create(8), nullptr);
  EXPECT_EQ(errno, ENOSYS);
  EXPECT_EQ(backend.close_calls, 0);
  EXPECT_EQ(iio_device_create_buffer2(nullptr, 1, false), nullptr);
}

TEST_F(BufferTest, CreatedBufferOpensWithItsArguments) {
  load_channels(3, kS16);
  iio_channel_enable(chn(0));
  iio_channel_enable(chn(2));
  BufferPtr b = create(100, true);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(backend.last_samples, 100u);
  EXPECT_TRUE(backend.last_cyclic);
  EXPECT_EQ(iio_buffer_step(b.get()), 4);
  EXPECT_EQ(b->data_length, 400u);
  EXPECT_EQ(static_cast<char *>(iio_buffer_end(b.get())) - area(b), 400);
  EXPECT_EQ(iio_buffer_get_device(b.get()), dev);
  int tag = 0;
  iio_buffer_set_data(b.get(), &tag);
  EXPECT_EQ(iio_buffer_get_data(b.get()), &tag);

  iio_buffer_cancel(b.get());
  EXPECT_EQ(backend.cancel_calls, 1);
  b.reset();
  EXPECT_EQ(backend.close_calls, 1);
  iio_buffer_destroy(nullptr);
}

TEST_F(BufferTest, FirstValueFollowsThePackedLayout) {
  struct Case {
    std::vector<std::pair<std::string, long>> channels;
    std::vector<unsigned> enabled;
    std::vector<ptrdiff_t> offsets; // per channel; -1: the buffer end
    ptrdiff_t step;
  } cases[] = {
      {{{kS16, 0}, {kS16, 1}}, {0, 1}, {0, 2}, 4},
      {{{kS16, 0}, {kS32, 1}}, {0, 1}, {0, 4}, 8},
      {{{kS16, 0}, {kS32, 1}, {kS16, 2}}, {0, 2}, {0, -1, 2}, 4},
      {{{kS32, 0}, {kS16, 1}, {"le:S64/64&gt;&gt;0", 2}}, {0, 1, 2}, {0, 4, 8}, 16},
      // Two channels sharing index 0 are stored once (sorted by shift).
      {{{"le:u1/32&gt;&gt;0", 0}, {"le:u1/32&gt;&gt;1", 0}, {kS16, 1}}, {0, 1, 2}, {0, 0, 4}, 8},
      // A repeated element takes length x repeat bytes.
      {{{"le:S16/16X3&gt;&gt;0", 0}, {kS32, 1}}, {0, 1}, {0, 8}, 12},
      // A channel without a scan element is never in the area.
      {{{kS32, 0}, {kS32, -1}}, {0, 1}, {0, -1}, 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "case with " << c.channels.size() << " channels, step " << c.step);
    backend = SlotBackend();
    load(device_xml(c.channels));
    for (unsigned e : c.enabled)
      iio_channel_enable(chn(e));
    BufferPtr b = create(10);
    ASSERT_NE(b, nullptr) << strerror(errno);
    EXPECT_EQ(iio_buffer_step(b.get()), c.step);
    ptrdiff_t end = static_cast<char *>(iio_buffer_end(b.get())) - area(b);
    for (unsigned i = 0; i < c.offsets.size(); ++i)
      EXPECT_EQ(offset(b, i), c.offsets[i] < 0 ? end : c.offsets[i]) << "channel " << i;
  }
}

TEST_F(BufferTest, FirstOfAChannelOutsideTheBufferIsTheEnd) {
  load_channels(3);
  iio_channel_enable(chn(0));
  BufferPtr b = create(4);
  ASSERT_NE(b, nullptr);
  ptrdiff_t end = static_cast<char *>(iio_buffer_end(b.get())) - area(b);
  // Enabled after the buffer was made: not in its layout.
  iio_channel_enable(chn(1));
  EXPECT_EQ(offset(b, 1), end);
  // Disabled after the buffer was made: not enabled any more.
  iio_channel_disable(chn(0));
  EXPECT_EQ(offset(b, 0), end);
  EXPECT_EQ(iio_buffer_first(b.get(), nullptr), iio_buffer_end(b.get()));

  // A channel of another device.
  auto other = make_xml_context(device_with_channels(1));
  ASSERT_NE(other, nullptr);
  iio_channel *foreign = iio_device_get_channel(iio_context_get_device(other.get(), 0), 0);
  iio_channel_enable(foreign);
  EXPECT_EQ(iio_buffer_first(b.get(), foreign), iio_buffer_end(b.get()));
}

TEST_F(BufferTest, RefillTakesTheChunkLengthAndMask) {
  load_channels(3);
  iio_channel_enable(chn(0));
  iio_channel_enable(chn(2));
  BufferPtr b = create(64); // 8 bytes a sample, 512 bytes asked for
  ASSERT_NE(b, nullptr);

  // A shorter chunk than asked for.
  std::string bytes(24, '\0');
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(i);
  backend.chunks.push_back({bytes, mask_of({0, 2})});
  EXPECT_EQ(iio_buffer_refill2(b.get()), 24);
  EXPECT_EQ(backend.last_len, 512u);
  EXPECT_EQ(backend.last_capacity, 65536u);
  EXPECT_EQ(b->data_length, 24u);
  EXPECT_EQ(memcmp(area(b), bytes.data(), 24), 0);
  EXPECT_EQ(offset(b, 2), 4);

  // A chunk that carries one more channel: the layout follows its mask.
  backend.chunks.push_back({std::string(36, 'x'), mask_of({0, 1, 2})});
  EXPECT_EQ(iio_buffer_refill2(b.get()), 36);
  EXPECT_EQ(iio_buffer_step(b.get()), 12);
  EXPECT_EQ(offset(b, 0), 0);
  EXPECT_EQ(offset(b, 2), 8);
  EXPECT_EQ(b->mask, mask_of({0, 1, 2}));

  // An empty chunk.
  backend.chunks.push_back({"", {}, 0});
  EXPECT_EQ(iio_buffer_refill2(b.get()), 0);
  EXPECT_EQ(b->data_length, 0u);
}

TEST_F(BufferTest, RefillRefusesChunksItCannotLayOut) {
  load_channels(3);
  iio_channel_enable(chn(0));
  iio_channel_enable(chn(2));
  BufferPtr b = create(64);
  ASSERT_NE(b, nullptr);
  backend.chunks.push_back({std::string(16, 'a'), mask_of({0, 2})});
  ASSERT_EQ(iio_buffer_refill2(b.get()), 16);

  struct Case {
    const char *what;
    SlotBackend::Chunk chunk;
    ssize_t result;
  } cases[] = {
      // Channel 2 missing: its values would be read from another channel's bytes.
      {"mask lacks an enabled channel", {std::string(8, 'b'), mask_of({0, 1})}, -EIO},
      {"empty mask", {std::string(8, 'b'), mask_of({})}, -EIO},
      // A bit of no channel: the device lies about what it sent.
      {"mask names no channel", {std::string(8, 'b'), mask_of({0, 2, 7})}, -EIO},
      {"not whole samples", {std::string(12, 'b'), mask_of({0, 2})}, -EIO},
      {"more than the area", {std::string(65536 + 8, 'b'), mask_of({0, 2})}, -EIO},
      {"transport error", {"", {}, -ECONNRESET}, -ECONNRESET},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    backend.chunks.push_back(c.chunk);
    EXPECT_EQ(iio_buffer_refill2(b.get()), c.result);
    // Nothing valid is left to walk, and the layout stays the requested one.
    EXPECT_EQ(b->data_length, 0u);
    EXPECT_EQ(b->mask, mask_of({0, 2}));
    EXPECT_EQ(iio_buffer_step(b.get()), 8);
  }
  backend.ops.read2 = nullptr;
  EXPECT_EQ(iio_buffer_refill2(b.get()), -ENOSYS);
}

TEST_F(BufferTest, PushSendsTheWholeAreaAcrossShortWrites) {
  load_channels(2, kS16);
  enable_all();
  BufferPtr b = create(16, true); // 64 bytes
  ASSERT_NE(b, nullptr);
  for (int i = 0; i < 64; ++i)
    area(b)[i] = static_cast<char>(i + 1);

  backend.write2_results = {10, 1, 30}; // then the rest at once
  EXPECT_EQ(iio_buffer_push2(b.get()), 64);
  EXPECT_EQ(backend.pushed, std::string(area(b), 64));
  EXPECT_EQ(b->data_length, 64u);

  struct Case {
    const char *what;
    std::deque<ssize_t> results;
    ssize_t result;
  } cases[] = {
      {"refused", {-EBUSY}, -EBUSY},
      {"reset after a part", {20, -ECONNRESET}, -ECONNRESET},
      {"no progress", {20, 0}, -EIO},
      {"more than offered", {65}, -EIO},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    backend.write2_results = c.results;
    EXPECT_EQ(iio_buffer_push2(b.get()), c.result);
    EXPECT_EQ(b->data_length, 64u);
  }
  backend.ops.write2 = nullptr;
  b->data_length = 3;
  EXPECT_EQ(iio_buffer_push2(b.get()), -ENOSYS);
  EXPECT_EQ(b->data_length, 64u);
}

// WRITEBUF2's last integer is the count the server accepted.
TEST(BufferProtocol, WriteTwoReturnsTheAcceptedCount) {
  auto ctx = make_xml_context(device_with_channels(2));
  ASSERT_NE(ctx, nullptr);
  iio_device *dev = iio_context_get_device(ctx.get(), 0);
  FakeTransport t;
  const char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const char *reply;
    ssize_t result;
  } cases[] = {{"8\n", 8}, {"5\n", 5}, {"0\n", 0}, {"9\n", -EIO}, {"-32\n", -32}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.reply);
    t.expect("WRITEBUF2 dev0 8\r\n", "8\n");
    t.expect(std::string(data, 8), c.reply);
    EXPECT_EQ(iiod_client_write2_unlocked(t.client(), t.stream(), dev, data, 8), c.result);
  }
  EXPECT_TRUE(t.done());
}

} // namespace
