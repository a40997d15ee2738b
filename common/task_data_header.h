// The message of a task's "QmDaqTaskAdc" endpoint: a 16-byte header sent with
// the "more" flag, then the values of one piece of a segment as doubles.
// Integers are little-endian.
//
// segment numbers the task's messages 0, 1, 2, ... from its start without
// gaps: a number that skips tells of samples lost. trigger_offset says where
// the piece stands in its trigger segment: a piece that begins a segment
// carries the position of the segment's trigger among its values (the values
// before it are samples before the trigger); a piece that goes on with the
// segment of the message before carries kSegmentContinues. A task without a
// trigger sends each block as a piece of its own with offset 0.
//
// When the task stops, every channel gets one last message after its data:
// trigger_offset kTaskDataEnd, no values, segment the number the next piece
// would have carried. Nothing follows it on that endpoint; a reader that
// skips pieces without values reads it as one more.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_order.h"

namespace qm_protocol {

struct TaskDataHeader {
    std::uint64_t segment = 0;         // message number within the task
    std::uint64_t trigger_offset = 0;  // trigger position in the piece, or kSegmentContinues
    friend bool operator==(const TaskDataHeader&, const TaskDataHeader&) = default;
};

inline constexpr std::size_t kTaskDataHeaderSize = 16;
// trigger_offset of a piece that goes on with the segment before it.
inline constexpr std::uint64_t kSegmentContinues = ~std::uint64_t{0};
// trigger_offset of the message that ends a stopped task's data.
inline constexpr std::uint64_t kTaskDataEnd = ~std::uint64_t{0} - 1;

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
