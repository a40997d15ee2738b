// The channel-data message of the capture: a 144-byte header, the values as
// doubles and, on "DIN1", 24-byte trigger records. All integers little-endian.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/byte_order.h"

namespace qm_capture {

inline constexpr std::uint64_t kNoTrigger = 0xFFFFFFFFFFFFFFFFull;

// One trigger segment: [start, end) with its rising edge at trigger, or
// kNoTrigger. Sent as three little-endian u64 in this order.
struct TriggerInfo {
    std::uint64_t start;
    std::uint64_t trigger;
    std::uint64_t end;
    friend bool operator==(const TriggerInfo&, const TriggerInfo&) = default;
};
static_assert(sizeof(TriggerInfo) == 24, "TriggerInfo is 24 bytes on the wire");
static_assert(offsetof(TriggerInfo, trigger) == 8 && offsetof(TriggerInfo, end) == 16);

inline constexpr std::size_t kChannelDataHeaderSize = 144;
inline constexpr std::size_t kHeaderTextSize = 64;
inline constexpr std::size_t kHeaderDeviceOffset = 0;
inline constexpr std::size_t kHeaderChannelOffset = 64;
inline constexpr std::size_t kHeaderSampleCountOffset = 128;
inline constexpr std::size_t kHeaderSamplingIndexOffset = 136;

using ChannelDataHeader = std::array<std::uint8_t, kChannelDataHeaderSize>;
static_assert(sizeof(ChannelDataHeader) == kChannelDataHeaderSize);

using qm_bytes::LoadLe64;
using qm_bytes::StoreLe64;

// Texts longer than 63 bytes are cut to 63; the rest of the field is zero.
inline void StoreHeaderText(std::uint8_t* field, std::string_view text)
{
    const std::size_t n = std::min(text.size(), kHeaderTextSize - 1);
    std::memcpy(field, text.data(), n);
    std::memset(field + n, 0, kHeaderTextSize - n);
}

inline ChannelDataHeader MakeChannelDataHeader(std::string_view device, std::string_view channel,
                                               std::uint64_t sample_count, std::uint64_t sampling_index)
{
    ChannelDataHeader h;
    StoreHeaderText(h.data() + kHeaderDeviceOffset, device);
    StoreHeaderText(h.data() + kHeaderChannelOffset, channel);
    StoreLe64(h.data() + kHeaderSampleCountOffset, sample_count);
    StoreLe64(h.data() + kHeaderSamplingIndexOffset, sampling_index);
    return h;
}

struct ChannelDataHeaderFields {
    std::string device;
    std::string channel;
    std::uint64_t sample_count = 0;
    std::uint64_t sampling_index = 0;
};

inline std::string LoadHeaderText(const std::uint8_t* field)
{
    const auto* c = reinterpret_cast<const char*>(field);
    return std::string(c, ::strnlen(c, kHeaderTextSize));
}

// Reads a header; size must be exactly 144.
inline bool ParseChannelDataHeader(const void* data, std::size_t size, ChannelDataHeaderFields& out)
{
    if (size != kChannelDataHeaderSize) return false;
    const auto* p = static_cast<const std::uint8_t*>(data);
    out.device = LoadHeaderText(p + kHeaderDeviceOffset);
    out.channel = LoadHeaderText(p + kHeaderChannelOffset);
    out.sample_count = LoadLe64(p + kHeaderSampleCountOffset);
    out.sampling_index = LoadLe64(p + kHeaderSamplingIndexOffset);
    return true;
}

// Start synchronisation texts.
inline constexpr std::string_view kChannelDataSyncRequest = "channel_data_sync_request";
inline constexpr std::string_view kChannelDataSyncResponseOk = "channel_data_sync_response_ok";
inline constexpr std::string_view kChannelDataSyncResponseAlready = "channel_data_sync_response_already";
inline constexpr std::string_view kChannelDataSyncResponseBadRequest = "channel_data_sync_response_bad_request";

}  // namespace qm_capture
