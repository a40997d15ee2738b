// The messages of an output write. Each channel's block on "QmDaqTaskDac" is
// two frames: the write number (8 bytes, sent with the "more" flag), then the
// values as doubles. A single-frame message carries values without a number.
// The result on "QmDaqTaskResultDac" is the result JSON, followed, when the
// write had a number, by a frame of the same 8 bytes. Integers are
// little-endian. Write numbers of one task only grow.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/byte_order.h"

namespace qm_protocol {

inline constexpr std::size_t kWriteNumberSize = 8;

inline std::array<std::uint8_t, kWriteNumberSize> EncodeWriteNumber(std::uint64_t number)
{
    std::array<std::uint8_t, kWriteNumberSize> out{};
    qm_bytes::StoreLe64(out.data(), number);
    return out;
}

// nullopt unless size is exactly 8.
inline std::optional<std::uint64_t> DecodeWriteNumber(const void* data, std::size_t size)
{
    if (size != kWriteNumberSize) return std::nullopt;
    return qm_bytes::LoadLe64(static_cast<const std::uint8_t*>(data));
}

}  // namespace qm_protocol
