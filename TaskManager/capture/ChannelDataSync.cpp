#include "TaskManager/capture/ChannelDataSync.h"

#include <cerrno>
#include <string_view>
#include <utility>

#include "TaskManager/capture/ChannelDataMessage.h"
#include "common/message_limits.h"
#include "common/invoke_result.h"

namespace qm_capture {

ChannelDataSyncServer::ChannelDataSyncServer(const std::string& endpoint, std::shared_ptr<zmq::context_t> context)
    : endpoint_(endpoint), context_(std::move(context)), socket_(*context_, zmq::socket_type::rep)
{
    socket_.set(zmq::sockopt::maxmsgsize, kMaxRequestBytes);
    socket_.bind(endpoint_);
}

ChannelDataSyncServer::~ChannelDataSyncServer()
{
    // Closing alone frees an "inproc://" name only later; a new capture of the
    // same device must be able to bind it at once.
    try {
        socket_.unbind(endpoint_);
    } catch (...) {
    }
}

bool ChannelDataSyncServer::handle(const std::atomic<bool>& running)
{
    if (!synced_.load()) {
        // The first request may take long; stop must still get through.
        for (;;) {
            if (!running.load()) return false;
            zmq::pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
            try {
                zmq::poll(&item, 1, kFirstWaitSlice);
            } catch (const zmq::error_t& e) {
                if (e.num() == EINTR) continue;
                throw;
            }
            if (item.revents & ZMQ_POLLIN) break;
        }
    } else {
        const auto now = std::chrono::steady_clock::now();
        if (now < next_look_) return true;
        next_look_ = now + kLookPeriod;
    }
    zmq::message_t request;
    if (!socket_.recv(request, zmq::recv_flags::dontwait)) return true;
    bool good = !request.more() && request.to_string_view() == kChannelDataSyncRequest;
    while (request.more()) {
        // A REP socket answers the whole message; drop the other parts.
        if (!socket_.recv(request, zmq::recv_flags::dontwait)) break;
        good = false;
    }
    const std::string_view text = !good            ? kChannelDataSyncResponseBadRequest
                                  : synced_.load() ? kChannelDataSyncResponseAlready
                                                   : kChannelDataSyncResponseOk;
    const std::string reply = to_json_format_string(invoke_result{0, std::string(text)});
    (void)socket_.send(zmq::buffer(reply), zmq::send_flags::dontwait);
    synced_.exchange(true);
    return true;
}

}  // namespace qm_capture
