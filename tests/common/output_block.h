// The daemon's side of an output write in tests: one channel's block as the
// library sends it (the write number, then the values).
#pragma once

#include <zmq.hpp>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "common/output_write.h"

namespace qmtest {

struct OutputBlock {
    std::optional<std::uint64_t> number;  // none: a single-part message
    std::vector<double> values;
};

// False when nothing came within the socket's receive time-out.
inline bool ReceiveOutputBlock(zmq::socket_t& socket, OutputBlock& out)
{
    zmq::message_t first;
    if (!socket.recv(first)) return false;
    out = OutputBlock{};
    zmq::message_t values;
    if (first.more()) {
        out.number = qm_protocol::DecodeWriteNumber(first.data(), first.size());
        if (!socket.recv(values)) return false;
    } else {
        values = std::move(first);
    }
    out.values.resize(values.size() / sizeof(double));
    if (!out.values.empty()) std::memcpy(out.values.data(), values.data(), out.values.size() * sizeof(double));
    return true;
}

}  // namespace qmtest
