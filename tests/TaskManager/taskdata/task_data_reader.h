// The client's side of a task's "QmDaqTaskAdc" endpoint for tests: a PULL
// socket that reads {16-byte header with "more", values without} and counts
// anything framed otherwise.
#pragma once

#include <zmq.hpp>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/task_data_header.h"
#include "common/endpoints.h"

namespace qm_test {

struct TaskDataMessage {
    qm_protocol::TaskDataHeader header;
    std::vector<double> values;
};

class TaskDataReader {
public:
    // hold > 0: the socket takes at most that many messages ahead of the
    // reads, so that what the reader has not asked for waits on the sender's
    // side.
    TaskDataReader(zmq::context_t& context, const std::string& task, const std::string& device,
                   const std::string& channel, int hold = 0)
        : socket_(context, zmq::socket_type::pull)
    {
        socket_.set(zmq::sockopt::linger, 0);
        if (hold > 0) socket_.set(zmq::sockopt::rcvhwm, hold);
        socket_.connect(FormatEndpoint(QmDaqTaskAdcEndpoint, task, device, channel));
    }

    // The next well-framed message, or nothing after timeout. Badly framed
    // messages are counted in bad() and skipped.
    std::optional<TaskDataMessage> Next(std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() < 0) return std::nullopt;
            socket_.set(zmq::sockopt::rcvtimeo, static_cast<int>(left.count()));
            zmq::message_t first;
            if (!socket_.recv(first)) return std::nullopt;
            TaskDataMessage message;
            if (!first.more() || !qm_protocol::ParseTaskDataHeader(first.data(), first.size(), message.header)) {
                ++bad_;
                Drain(first);
                continue;
            }
            zmq::message_t values;
            if (!socket_.recv(values) || values.more() || values.size() % sizeof(double) != 0) {
                ++bad_;
                Drain(values);
                continue;
            }
            message.values.resize(values.size() / sizeof(double));
            if (!message.values.empty()) std::memcpy(message.values.data(), values.data(), values.size());
            return message;
        }
    }

    // Reads until nothing arrives for quiet.
    std::vector<TaskDataMessage> All(std::chrono::milliseconds quiet)
    {
        std::vector<TaskDataMessage> out;
        while (auto m = Next(quiet))
            out.push_back(std::move(*m));
        return out;
    }

    int bad() const { return bad_; }
    zmq::socket_t& socket() { return socket_; }

private:
    void Drain(zmq::message_t& part)
    {
        while (part.more()) {
            if (!socket_.recv(part)) break;
        }
    }

    zmq::socket_t socket_;
    int bad_ = 0;
};

}  // namespace qm_test
