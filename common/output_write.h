// The messages of an output write. Each channel's block on "QmDaqTaskDac" is
// two frames: the write number (8 bytes, sent with the "more" flag), then the
// values as doubles. A single-frame message carries values without a number.
// The result on "QmDaqTaskResultDac" is the result JSON, followed, when the
// write had a number, by a frame of the same 8 bytes. Integers are
// little-endian. Write numbers of one task only grow.
//
// Each start of a task's output on a device gets a key of its own, made by
// the daemon and given to the creator in the start reply; both endpoints
// carry it, so a block reaches only the output of the start its writer was
// told of: never another program's task of the same name after a restart of
// the daemon or a new creation of the name. A start reply without a key (an
// older daemon) gives the names without it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "common/byte_order.h"
#include "common/endpoints.h"

namespace qm_protocol {

inline constexpr std::size_t kOutputKeyDigits = 12;

// kOutputKeyDigits lower-case hex digits from the system's random source.
inline std::string MakeOutputKey()
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::random_device source;
    std::string key;
    while (key.size() < kOutputKeyDigits) {
        unsigned bits = source();
        for (int i = 0; i < 8 && key.size() < kOutputKeyDigits; ++i, bits >>= 4)
            key += kDigits[bits & 0xF];
    }
    return key;
}

// The checked endpoints of an output (MakeCheckedEndpoint); "" as key gives
// the unkeyed names.
inline std::optional<std::string> OutputDataEndpoint(const std::string& task, const std::string& device,
                                                     const std::string& channel, const std::string& key)
{
    if (key.empty()) return MakeCheckedEndpoint(QmDaqTaskDacEndpoint, task, device, channel);
    return MakeCheckedEndpoint(QmDaqTaskKeyedDacEndpoint, task, device, channel, key);
}

inline std::optional<std::string> OutputResultEndpoint(const std::string& task, const std::string& device,
                                                       const std::string& key)
{
    if (key.empty()) return MakeCheckedEndpoint(QmDaqTaskResultDacEndpoint, task, device);
    return MakeCheckedEndpoint(QmDaqTaskKeyedResultDacEndpoint, task, device, key);
}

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
