// A message of a task's "QmDaqTaskAdc" endpoint, built here for the
// collector, the tests and the benchmarks alike (the header's meaning is in
// task_data_header.h): the header part, sent with the "more" flag, then the
// values part.
#pragma once

#include <zmq.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/task_data_header.h"

namespace qm_protocol {

// The header part.
inline zmq::message_t MakeTaskDataHeaderPart(const TaskDataHeader& header)
{
    zmq::message_t part(kTaskDataHeaderSize);
    StoreTaskDataHeader(static_cast<std::uint8_t*>(part.data()), header);
    return part;
}

// A values part holding a copy of count doubles.
inline zmq::message_t MakeTaskDataValuesPart(const double* values, std::size_t count)
{
    return zmq::message_t(values, count * sizeof(double));
}

// The header of the message that ends a stopped task's data; next: the
// number the next piece would have carried.
inline TaskDataHeader TaskDataEndHeader(std::uint64_t next)
{
    return {next, kTaskDataEnd};
}

// Sends one whole message: header, then values. Without wait nothing is sent
// when the socket has no room (false then); with wait the socket's send
// time-out applies (false when it passed). Once the header is taken the
// values always are. Other failures throw zmq::error_t.
inline bool SendTaskData(zmq::socket_t& socket, const TaskDataHeader& header, zmq::message_t values, bool wait = true)
{
    zmq::message_t head = MakeTaskDataHeaderPart(header);
    const zmq::send_flags none = wait ? zmq::send_flags::none : zmq::send_flags::dontwait;
    if (!socket.send(head, zmq::send_flags::sndmore | none)) return false;
    return socket.send(values, none).has_value();
}

inline bool SendTaskData(zmq::socket_t& socket, const TaskDataHeader& header, const std::vector<double>& values,
                         bool wait = true)
{
    return SendTaskData(socket, header, MakeTaskDataValuesPart(values.data(), values.size()), wait);
}

}  // namespace qm_protocol
