// Hostile local peers on the bound "ipc://" endpoints, and the socket files
// a stopped server leaves behind.
#include <gtest/gtest.h>

#include <zmq.hpp>

#include <filesystem>
#include <string>

#include "common/endpoints.h"
#include "common/ipc_endpoint.h"
#include "common/zmq_publisher.h"
#include "common/zmq_replier.h"
#include "common/zmq_requestor.h"
#include "zmtp_peer.h"

namespace {

std::string Echo(const std::string&, const std::vector<std::string>& args)
{
    return to_json_format_string({static_cast<int>(args.size()), "echo"});
}

constexpr std::uint64_t kHuge = std::uint64_t{1} << 30;

}  // namespace

// A peer that announces a frame of 1 GiB is dropped at once (nothing of that
// size is allocated); the server goes on answering; its file goes with it.
TEST(EndpointFaults, ReplierDropsAnOversizedRequestAndRemovesItsFile)
{
    const std::string endpoint = QmDaqGlobalTaskEndpoint;
    {
        ZmqReplier replier(endpoint, "task manager", Echo);
        replier.Start();
        ASSERT_TRUE(replier.IsServing());
        qmtest::ZmtpPeer peer(endpoint);
        ASSERT_TRUE(peer.connected());
        ASSERT_TRUE(peer.AnnounceFrame("REQ", kHuge, 64 * 1024));
        EXPECT_TRUE(peer.ClosedByPeer(30000));
        EXPECT_EQ(ZmqRequestor(endpoint, "task request").DoRequestAndGetReplyMsg("Echo,a").code, 1);
        replier.Stop();
        EXPECT_FALSE(std::filesystem::exists(IpcSocketPath(endpoint)));
        // Started again, it binds and serves anew.
        replier.Start();
        EXPECT_TRUE(std::filesystem::exists(IpcSocketPath(endpoint)));
        EXPECT_EQ(ZmqRequestor(endpoint, "task request").DoRequestAndGetReplyMsg("Echo,a,b").code, 2);
    }
    EXPECT_FALSE(std::filesystem::exists(IpcSocketPath(endpoint)));
}

TEST(EndpointFaults, PublisherReadsNoMoreThanAHandshake)
{
    const std::string endpoint = QmDaqDeviceUpdateEndpoint;
    {
        ZmqPublisher publisher(endpoint, "device manager");
        qmtest::ZmtpPeer peer(endpoint);
        ASSERT_TRUE(peer.connected());
        ASSERT_TRUE(peer.AnnounceFrame("SUB", kHuge, 64 * 1024));
        EXPECT_TRUE(peer.ClosedByPeer(30000));
        // A real subscriber still gets what is published.
        zmq::context_t context;
        zmq::socket_t sub(context, zmq::socket_type::sub);
        sub.set(zmq::sockopt::subscribe, "");
        sub.set(zmq::sockopt::rcvtimeo, 200);
        sub.connect(endpoint);
        bool got = false;
        for (int i = 0; i < 25 && !got; ++i) {
            publisher.Publish("dev1", 4, false);
            zmq::message_t m;
            got = sub.recv(m).has_value() && m.to_string() == "dev1";
        }
        EXPECT_TRUE(got);
    }
    EXPECT_FALSE(std::filesystem::exists(IpcSocketPath(endpoint)));
}
