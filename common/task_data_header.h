// The message of a task's "QmDaqTaskAdc" endpoint: a 16-byte header sent with
// the "more" flag, then the segment's values as doubles. Integers are
// little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_order.h"

namespace qm_protocol {

struct TaskDataHeader {
    std::uint64_t segment = 0;         // segment number within the task
    std::uint64_t trigger_offset = 0;  // trigger index minus segment start, wrapping
    friend bool operator==(const TaskDataHeader&, const TaskDataHeader&) = default;
};

inline constexpr std::size_t kTaskDataHeaderSize = 16;

inline void StoreTaskDataHeader(std::uint8_t* out, const TaskDataHeader& header)
{
    qm_bytes::StoreLe64(out, header.segment);
    qm_bytes::StoreLe64(out + 8, header.trigger_offset);
}

// Reads a header; size must be exactly 16.
inline bool ParseTaskDataHeader(const void* data, std::size_t size, TaskDataHeader& out)
{
    if (size != kTaskDataHeaderSize) return false;
    const auto* p = static_cast<const std::uint8_t*>(data);
    out.segment = qm_bytes::LoadLe64(p);
    out.trigger_offset = qm_bytes::LoadLe64(p + 8);
    return true;
}

}  // namespace qm_protocol
