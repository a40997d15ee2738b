// The capture's side of the start synchronisation: a REP socket that answers
// "channel_data_sync_request" with a result JSON of code 0 and
// "channel_data_sync_response_ok" the first time, then
// "channel_data_sync_response_already"; any other request gets
// "channel_data_sync_response_bad_request" and counts as a synchronisation.
#pragma once

#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace qm_capture {

class ChannelDataSyncServer {
public:
    // Slice of the wait for the first request, between two looks at the run flag.
    static constexpr std::chrono::milliseconds kFirstWaitSlice{100};
    // After the first synchronisation the socket is looked at no more often
    // than this: each look costs system calls, and later requests (another
    // task on the same capture) are rare.
    static constexpr std::chrono::milliseconds kLookPeriod{50};

    // Binds a REP socket at endpoint in context; throws zmq::error_t.
    ChannelDataSyncServer(const std::string& endpoint, std::shared_ptr<zmq::context_t> context);
    ~ChannelDataSyncServer();
    ChannelDataSyncServer(const ChannelDataSyncServer&) = delete;
    ChannelDataSyncServer& operator=(const ChannelDataSyncServer&) = delete;

    // Answers at most one request. Until the first synchronisation it waits
    // for a request while running holds, and returns false when running
    // turned false first; afterwards it only takes a request already there,
    // and looks at most every kLookPeriod.
    // Socket errors other than "try again" throw zmq::error_t.
    bool handle(const std::atomic<bool>& running);

    bool synced() const { return synced_.load(); }

private:
    std::string endpoint_;
    std::shared_ptr<zmq::context_t> context_;
    zmq::socket_t socket_;
    std::atomic<bool> synced_{false};
    std::chrono::steady_clock::time_point next_look_{};
};

}  // namespace qm_capture
