/*
 * Tests the in-process pieces a capture uses to hand out channel data. ChannelDataSyncServer binds
 * a per-device inproc endpoint when built, answers sync requests, and marks itself synced once a
 * reply is sent. PendingValues keeps appended bytes as whole doubles until values can be dropped
 * in step across channels, and a ChannelDataBus name is free again once its binding is reset.
 * Requests go through Ask on fresh REQ sockets, while SyncLoop calls handle() on its own thread.
 * Each test uses its own device name, so no two tests bind the same endpoint.
 */
#include <gtest/gtest.h>

#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "TaskManager/capture/ChannelDataBus.h"
#include "TaskManager/capture/ChannelDataSync.h"
#include "TaskManager/capture/PendingValues.h"
#include "tests/fixtures/test_contexts.h"
#include "common/endpoints.h"
#include "common/invoke_result.h"

using namespace std::chrono_literals;
using qm_capture::ChannelDataSyncServer;

namespace {

// Sends one request on a fresh REQ socket and returns the reply's result.
invoke_result Ask(const std::string& endpoint, const std::string& text, bool split = false)
{
    // A fresh socket per call: a REQ socket that timed out cannot send again, so reusing one would
    // break later asks.
    zmq::socket_t req(*qm_test::TestContexts().channel_data, zmq::socket_type::req);
    req.set(zmq::sockopt::rcvtimeo, 5000);
    req.set(zmq::sockopt::linger, 0);
    req.connect(endpoint);
    // Split sends the text plus a second frame, "more"; the server must treat the two-part message
    // as a bad request.
    if (split) {
        req.send(zmq::buffer(text), zmq::send_flags::sndmore);
        req.send(zmq::str_buffer("more"), zmq::send_flags::none);
    } else {
        req.send(zmq::buffer(text), zmq::send_flags::none);
    }
    zmq::message_t reply;
    // The 5 s receive timeout turns a silent server into a RequestTimeout result instead of a
    // hang.
    if (!req.recv(reply)) return invoke_result{Code(ErrorCode::RequestTimeout), "timed out"};
    return from_json_format_string(reply.to_string());
}

// Runs handle() in a loop, as the capture thread does between refills.
struct SyncLoop {
    // The server binds in the initialiser, so a clashing endpoint throws before any thread starts.
    explicit SyncLoop(const std::string& endpoint) : server(endpoint, qm_test::TestContexts().channel_data)
    {
        thread = std::thread([this] {
            while (running.load()) {
                // handle returns false when running is cleared while it waits, which ends the
                // loop; the 2 ms sleep keeps the loop from spinning.
                if (!server.handle(running)) break;
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    ~SyncLoop()
    {
        // Clearing running first lets a handle still waiting for a first request return, so join
        // cannot hang.
        running = false;
        thread.join();
    }
    ChannelDataSyncServer server;
    std::atomic<bool> running{true};
    std::thread thread;
};

// The server marks itself synchronised just after its reply is sent.
bool EventuallySynced(const ChannelDataSyncServer& server)
{
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Polls because synced is set on the server's thread after the reply goes out, so it may still
    // be false when Ask returns; the 30 s bound turns a server that never syncs into a failure
    // rather than a hang.
    while (!server.synced() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    return server.synced();
}

}  // namespace

TEST(CaptureSync, FirstOkThenAlreadyForLaterCollectors)
{
    const std::string ep = FormatEndpoint(ChannelDataSyncInprocEndpoint, "devA");
    SyncLoop loop(ep);
    auto r = Ask(ep, "channel_data_sync_request");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.message, "channel_data_sync_response_ok");
    EXPECT_TRUE(EventuallySynced(loop.server));
    r = Ask(ep, "channel_data_sync_request");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.message, "channel_data_sync_response_already");
}

TEST(CaptureSync, OtherTextsAreBadRequestsAndStillSynchronise)
{
    const std::string ep = FormatEndpoint(ChannelDataSyncInprocEndpoint, "devB");
    SyncLoop loop(ep);
    // Near misses (one letter short, a trailing space, other text, empty) each get bad_request
    // with code 0, and the first of them already leaves the server synced.
    for (const char* text : {"channel_data_sync_reques", "channel_data_sync_request ", "hello", ""}) {
        auto r = Ask(ep, text);
        EXPECT_EQ(r.code, 0) << text;
        EXPECT_EQ(r.message, "channel_data_sync_response_bad_request") << text;
        EXPECT_TRUE(EventuallySynced(loop.server));
    }
    // A request in two parts is not the request either, and the socket keeps serving.
    auto r = Ask(ep, "channel_data_sync_request", true);
    EXPECT_EQ(r.message, "channel_data_sync_response_bad_request");
    // After the two-part request the socket still answers, and with already, since the bad
    // requests synced the server.
    r = Ask(ep, "channel_data_sync_request");
    EXPECT_EQ(r.message, "channel_data_sync_response_already");
}

// Stop before any collector came: the first wait must end.
TEST(CaptureSync, StopEndsTheWaitForTheFirstRequest)
{
    ChannelDataSyncServer server(FormatEndpoint(ChannelDataSyncInprocEndpoint, "devC"),
                                 qm_test::TestContexts().channel_data);
    std::atomic<bool> running{true};
    auto waiting = std::async(std::launch::async, [&] { return server.handle(running); });
    // With no request yet, handle is still waiting after 300 ms.
    EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
    running = false;
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    EXPECT_FALSE(server.synced());
}

TEST(CaptureSync, AfterSyncHandleDoesNotWait)
{
    const std::string ep = FormatEndpoint(ChannelDataSyncInprocEndpoint, "devD");
    ChannelDataSyncServer server(ep, qm_test::TestContexts().channel_data);
    std::atomic<bool> running{true};
    auto reply = std::async(std::launch::async, [&] { return Ask(ep, "channel_data_sync_request"); });
    // Here handle runs on the test thread and serves the async Ask, returning true once it has
    // replied.
    EXPECT_TRUE(server.handle(running));
    EXPECT_EQ(reply.get().message, "channel_data_sync_response_ok");
    // Once synced, handle returns true at once without waiting for another request.
    auto idle = std::async(std::launch::async, [&] { return server.handle(running); });
    ASSERT_EQ(idle.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(idle.get());
}

TEST(CaptureSync, EndpointIsBoundOnceAndFreedWithTheServer)
{
    const std::string ep = FormatEndpoint(ChannelDataSyncInprocEndpoint, "devE");
    {
        ChannelDataSyncServer first(ep, qm_test::TestContexts().channel_data);
        // A second server on the same inproc endpoint throws from zmq's bind.
        EXPECT_THROW(ChannelDataSyncServer second(ep, qm_test::TestContexts().channel_data), zmq::error_t);
    }
    EXPECT_NO_THROW(ChannelDataSyncServer again(ep, qm_test::TestContexts().channel_data));
}

TEST(SetDataPending, WholeDoublesAppendAndTheRestWaits)
{
    qm_capture::PendingValues a, b;
    std::vector<double> v100(100), v60(60);
    for (int i = 0; i < 100; ++i)
        v100[i] = i;
    for (int i = 0; i < 60; ++i)
        v60[i] = -i;
    // append takes a byte count: 100 values × 8 bytes = 800 bytes, stored as 100 doubles.
    a.append(v100.data(), v100.size() * 8);
    b.append(v60.data(), v60.size() * 8);
    // Only values both channels hold can be taken together: min(100, 60) = 60.
    const std::size_t n = std::min(a.size(), b.size());
    EXPECT_EQ(n, 60u);
    a.drop(n);
    b.drop(n);
    ASSERT_EQ(a.size(), 40u);
    // After dropping 60, a starts at the value that had index 60, so 60.0.
    EXPECT_EQ(a.data()[0], 60.0);
    EXPECT_EQ(b.size(), 0u);

    qm_capture::PendingValues c;
    const double three[3] = {1.5, 2.5, 3.5};
    c.append(three, 20);  // 20 bytes: two values, the rest ignored
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c.data()[1], 2.5);
    // Appending zero bytes adds nothing.
    c.append(three, 0);
    EXPECT_EQ(c.size(), 2u);
    // Dropping 5 from a buffer of 2 empties it instead of failing.
    c.drop(5);
    EXPECT_EQ(c.size(), 0u);
}

TEST(CaptureSync, ChannelNameIsFreeRightAfterTheBindingGoes)
{
    qm_capture::ChannelDataBus bus;
    const std::string name = FormatEndpoint(ChannelDataInprocEndpoint, "devF", "AIN1");
    // 200 bind-and-reset rounds check that each reset frees the name at once, so the next bind
    // does not throw.
    for (int i = 0; i < 200; ++i) {
        auto binding = bus.bind(name);
        binding.reset();
    }
    EXPECT_NO_THROW(bus.bind(name));
}
