// A capture cycle's conversion: every channel of one chunk of interleaved
// samples (all enabled channels of a sample side by side, stride bytes a
// sample), converted tile by tile. A tile of the chunk stays in the
// first-level cache while each channel's kernel reads its part of it, so the
// chunk comes from memory once, not once per channel. The values are the
// same bits as each channel's kernel over the whole chunk gives.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "TaskManager/capture/ChannelDataMessage.h"
#include "TaskManager/capture/SampleConversion.h"
#include "common/channel_kind.h"

namespace qm_capture {

// Bytes of the chunk in one tile: the best of 4-32 KiB for 8 channels of
// 2048 samples (bench/conversion).
inline constexpr std::size_t kCycleTileBytes = 16 * 1024;

// Samples in a tile: a multiple of 64 (a word of the trigger scan), at
// least 64.
constexpr std::uint64_t CycleTileSamples(std::size_t stride)
{
    const std::uint64_t samples = stride == 0 ? kCycleTileBytes : kCycleTileBytes / stride;
    return std::max<std::uint64_t>(64, samples / 64 * 64);
}

// One channel of a cycle.
template <unsigned W>
struct CycleChannel {
    // AnalogInput: ConvertAin with ain; Trigger: ConvertDin1, values and
    // trigger records, the level carried from cycle to cycle; any other:
    // ConvertRaw.
    ChannelKind kind = ChannelKind::Other;
    AinParams<W> ain{};
    // The channel's first element in the chunk, in bytes.
    std::size_t offset = 0;
    // Room for the cycle's values; nullptr: the channel is left out.
    double* out = nullptr;
    // Din1: cleared, then the block's records, as ConvertDin1 gives them
    // (nullptr: the channel is left out).
    std::vector<TriggerInfo>* records = nullptr;
    // Set when the records found no room: out is then nullptr and what was
    // written to the values is incomplete.
    bool failed = false;
    // Din1: carries the level from one cycle to the next; a cycle that left
    // the channel out makes it unknown again.
    Din1Scan scan = FirstDin1Block();
};

// Converts count samples of every channel with an out. tile: samples per
// tile (0: CycleTileSamples(stride)). Never throws.
template <unsigned W>
void ConvertCycle(const std::uint8_t* chunk, std::size_t stride, std::uint64_t count, CycleChannel<W>* channels,
                  std::size_t n, std::uint64_t tile = 0) noexcept
{
    if (tile == 0) tile = CycleTileSamples(stride);
    for (std::size_t i = 0; i != n; ++i) {
        auto& c = channels[i];
        c.failed = false;
        if (c.kind == ChannelKind::Trigger && c.out) {
            if (c.records)
                c.records->clear();
            else
                c.out = nullptr;
        }
        if (c.kind == ChannelKind::Trigger && c.out) c.scan = NextDin1Block(c.scan);
    }
    for (std::uint64_t t = 0; t < count; t += tile) {
        const std::uint64_t len = std::min(tile, count - t);
        for (std::size_t i = 0; i != n; ++i) {
            auto& c = channels[i];
            if (!c.out) continue;
            const std::uint8_t* data = chunk + c.offset + t * stride;
            double* out = c.out + t;
            switch (c.kind) {
            case ChannelKind::AnalogInput:
                ConvertAin<W>(data, stride, len, c.ain, out);
                break;
            case ChannelKind::Trigger:
                try {
                    ConvertDin1Piece<W>(data, stride, len, out, *c.records, c.scan);
                } catch (...) {
                    c.failed = true;
                    c.out = nullptr;
                }
                break;
            default:
                ConvertRaw<W>(data, stride, len, out);
                break;
            }
        }
    }
    for (std::size_t i = 0; i != n; ++i) {
        auto& c = channels[i];
        if (c.kind != ChannelKind::Trigger) continue;
        if (!c.out) {
            // Its samples of this cycle were not looked at.
            if (count > 0) c.scan = FirstDin1Block();
            continue;
        }
        try {
            EndDin1(*c.records, c.scan);
        } catch (...) {
            c.failed = true;
            c.out = nullptr;
            c.scan = FirstDin1Block();
        }
    }
}

}  // namespace qm_capture
