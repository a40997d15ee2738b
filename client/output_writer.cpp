// The output-write protocol: a write's blocks to every output channel of a
// started task at once, numbered, and the result of each device read back.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "client/api_invoker.h"
#include "client/last_result.h"
#include "client/library_state.h"
#include "client/output_values.h"
#include "common/error_codes.h"
#include "common/happens_before.h"
#include "common/output_write.h"
#include "common/protocol.h"
#include "common/task_name.h"

namespace {

using Clock = std::chrono::steady_clock;

// Waits until every socket has a connected reader with room for a message;
// false when one has none at the deadline. A signal interrupting the wait
// only shortens it to what is left.
bool AllWritableUntil(std::vector<zmq::socket_t>& sockets, Clock::time_point deadline)
{
    std::vector<bool> ready(sockets.size(), false);
    for (;;) {
        std::vector<zmq::pollitem_t> items;
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < sockets.size(); ++i)
            if (!ready[i]) {
                items.push_back({sockets[i].handle(), 0, ZMQ_POLLOUT, 0});
                which.push_back(i);
            }
        if (items.empty()) return true;
        const int left = MillisecondsLeft(deadline);
        try {
            zmq::poll(items, std::chrono::milliseconds(left));
        } catch (const zmq::error_t& e) {
            if (e.num() != EINTR) throw;
            continue;
        }
        bool all = true;
        for (std::size_t k = 0; k < items.size(); ++k) {
            if (items[k].revents & ZMQ_POLLOUT)
                ready[which[k]] = true;
            else
                all = false;
        }
        if (all) return true;
        if (left == 0) return false;
    }
}

bool ReceiveUntil(zmq::socket_t& socket, zmq::message_t& message, Clock::time_point deadline)
{
    for (;;) {
        socket.set(zmq::sockopt::rcvtimeo, MillisecondsLeft(deadline));
        try {
            return socket.recv(message, zmq::recv_flags::none).has_value();
        } catch (const zmq::error_t& e) {
            if (e.num() != EINTR) throw;
        }
    }
}

// The result of write `number` on a device's result socket. A result of an
// earlier write whose wait timed out is skipped; one without a number is
// taken.
std::optional<invoke_result> ReceiveResultOf(zmq::socket_t& socket, std::uint64_t number, Clock::time_point deadline)
{
    for (;;) {
        zmq::message_t text;
        if (!ReceiveUntil(socket, text, deadline)) return std::nullopt;
        std::optional<std::uint64_t> tag;
        for (bool more = text.more(); more;) {
            // The rest of a message is there with its first part.
            zmq::message_t part;
            if (!socket.recv(part, zmq::recv_flags::dontwait)) break;
            more = part.more();
            tag = qm_protocol::DecodeWriteNumber(part.data(), part.size());
        }
        if (!tag || *tag == number) return from_json_format_string(text.to_string());
    }
}

}  // namespace

int ApiInvoker::InvokeQmDaqSetTaskData(const std::string& task, const double* data, int samples_per_channel,
                                       int fill_mode, double timeout_seconds, const TaskChannelCheck* check,
                                       const CallTime* call_time)
{
    int ms = 0;
    if (const int refused = CheckDataArguments(task, data, samples_per_channel, fill_mode, timeout_seconds, ms))
        return refused;
    const CallTime time = call_time ? *call_time : CallTime::After(ms);
    const auto write_start = Clock::now();
    if (auto verdict = Verdict(task)) return StoreLastResult(*verdict);
    const auto outputs = OutputsOf(task);
    if (!outputs || outputs->entries.empty()) return StoreLastResult(ErrorCode::TaskNotStarted);
    if (check && !(*check)(outputs->entries)) return StoreLastResult(ChannelMismatch(task));
    if (auto loss = KnownLoss(task, true, outputs.get())) return StoreLastResult(*loss);
    // The daemon answers no empty write.
    if (samples_per_channel == 0) return StoreLastResult(ErrorCode::Success);
    if (const auto refused = qm_module::RefuseNonFiniteOutput(
            data, static_cast<std::size_t>(samples_per_channel), outputs->entries.size(), fill_mode,
            [&](std::size_t c) { return outputs->entries[c].device + "/" + outputs->entries[c].channel; }))
        return StoreLastResult(*refused);

    std::lock_guard write_lock(outputs->write_mutex);
    const auto& entries = outputs->entries;
    const std::size_t channels = entries.size();
    const std::size_t n = static_cast<std::size_t>(samples_per_channel);
    // Never terminated: pending bytes leave after the sockets are closed.
    zmq::context_t& context = context_ ? *context_ : *Library().Context();

    std::map<std::string, invoke_result> results;
    for (const auto& e : entries)
        results.emplace(e.device, make_invoke_result(ErrorCode::Uncaught));

    std::atomic<bool> timed_out{false};
    std::mutex failure_mutex;
    std::optional<invoke_result> failure;
    const auto fail = [&](invoke_result r) {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::move(r);
    };
    const auto guarded = [&](auto&& body) {
        try {
            body();
        } catch (const zmq::error_t& e) {
            fail(make_exception_result(ErrorCode::ZmqError, e.what()));
        } catch (const std::exception& e) {
            fail(make_exception_result(ErrorCode::StdException, e.what()));
        } catch (...) {
            fail(make_exception_result(ErrorCode::UnknownException, "unknown exception"));
        }
    };

    // Every channel's block or none: the blocks go only once every channel
    // has a reader, and they carry the write's number, so the daemon writes
    // a block only together with the same write's blocks of the other
    // channels and drops a write that did not reach them all.
    // The writes' numbers only grow.
    const std::uint64_t number = ++last_write_;
    std::vector<zmq::message_t> messages(channels);
    std::vector<zmq::socket_t> sockets(channels);
    // In to the tasks and back out, as oneTBB orders it.
    QM_HAPPENS_BEFORE(&results);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, channels, 1), [&](const auto& range) {
        QM_HAPPENS_AFTER(&results);
        for (std::size_t c = range.begin(); c != range.end(); ++c) {
            guarded([&] {
                const auto endpoint = qm_protocol::OutputDataEndpoint(task, entries[c].device, entries[c].channel,
                                                                      outputs->KeyOf(entries[c].device));
                if (!endpoint)
                    throw std::invalid_argument("no output endpoint can be named after device<" + entries[c].device +
                                                ">, channel<" + entries[c].channel + ">");
                zmq::message_t message(n * sizeof(double));
                auto* out = static_cast<char*>(message.data());
                if (fill_mode == 1)
                    std::memcpy(out, data + c * n, n * sizeof(double));
                else
                    for (std::size_t j = 0; j < n; ++j)
                        std::memcpy(out + j * sizeof(double), &data[c + j * channels], sizeof(double));
                messages[c] = std::move(message);
                zmq::socket_t socket(context, zmq::socket_type::push);
                socket.bind(*endpoint);
                sockets[c] = std::move(socket);
            });
        }
        QM_HAPPENS_BEFORE(&failure);
    });
    QM_HAPPENS_AFTER(&failure);
    if (failure) return StoreLastResult(*failure);
    guarded([&] {
        if (!AllWritableUntil(sockets, time.end)) {
            timed_out = true;
            return;
        }
        for (std::size_t c = 0; c < channels; ++c) {
            const auto head = qm_protocol::EncodeWriteNumber(number);
            if (!sockets[c].send(zmq::buffer(head), zmq::send_flags::sndmore | zmq::send_flags::dontwait) ||
                !sockets[c].send(messages[c], zmq::send_flags::dontwait))
                timed_out = true;
        }
    });
    // Pending bytes leave in the background; the context is never terminated.
    sockets.clear();
    if (failure) return StoreLastResult(*failure);
    if (timed_out) {
        // No reader took the samples: the task may have ended there, or the
        // daemon (a daemon started since reads no key of an earlier one).
        CheckSoon(task, true, Clock::now());
        if (auto loss = CheckTaskGone(task, CheckCause::Quiet, time, true, outputs.get(), write_start))
            return StoreLastResult(*loss);
        return StoreLastResult(ErrorCode::OperationTimeout);
    }

    std::vector<std::pair<const std::string, invoke_result>*> devices;
    for (auto& r : results)
        devices.push_back(&r);
    // One time-out for the whole write: the results come within what is left.
    const auto receive_deadline = time.end;
    QM_HAPPENS_BEFORE(&results);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, devices.size(), 1), [&](const auto& range) {
        QM_HAPPENS_AFTER(&results);
        for (std::size_t d = range.begin(); d != range.end(); ++d) {
            bool received = false;
            guarded([&] {
                const auto endpoint =
                    qm_protocol::OutputResultEndpoint(task, devices[d]->first, outputs->KeyOf(devices[d]->first));
                if (!endpoint)
                    throw std::invalid_argument("no result endpoint can be named after device<" + devices[d]->first +
                                                ">");
                zmq::socket_t socket(context, zmq::socket_type::pull);
                socket.set(zmq::sockopt::linger, 0);
                socket.connect(*endpoint);
                if (auto result = ReceiveResultOf(socket, number, receive_deadline)) {
                    devices[d]->second = std::move(*result);
                    received = true;
                }
            });
            if (!received) break;
        }
        QM_HAPPENS_BEFORE(&failure);
    });
    QM_HAPPENS_AFTER(&failure);
    if (failure) return StoreLastResult(*failure);
    for (const auto& [device, result] : results) {
        if (result.code == Code(ErrorCode::Uncaught)) {
            if (auto loss = CheckTaskGone(task, CheckCause::Quiet, time, true, outputs.get(), write_start))
                return StoreLastResult(*loss);
            return StoreLastResult(ErrorCode::OperationTimeout);
        }
        if (result.code < 0) return StoreLastResult(result);
    }
    (void)KnownLoss(task, true, outputs.get(), true);
    return StoreLastResult(ErrorCode::Success);
}
