// The device's configuration proxy between fake part servers and callers on
// its inproc and ipc endpoints, and the qm-request tool on the ipc one.
#include <gtest/gtest.h>

#include <zmq.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TaskManager/device/DeviceConfigProxy.h"
#include "tests/fixtures/test_contexts.h"
#include "common/endpoints.h"
#include "common/error_codes.h"
#include "common/zmq_requestor.h"
#include "tests/fixtures/fake_reply_server.h"
#include "tests/fixtures/test_env.h"

namespace {

using namespace std::chrono_literals;
using qm_test::FakeReplyServer;
using qm_test::ReplyJson;

// Every endpoint in these tests is formatted with this name, so the part servers, the proxy and
// the requestors all meet on the same names.
constexpr char kDevice[] = "dev1";
constexpr char kUri[] = "ip:127.0.0.1:30431";

// A part server answering {0, "<part>:<request text>"}, or holding every
// request whose first argument is "hang".
std::unique_ptr<FakeReplyServer> PartServer(const char* endpoint, const std::string& part)
{
    // The server binds the part's inproc endpoint in the shared device_requests context. The proxy
    // is given the same context, and inproc sockets only reach each other within one zmq context.
    return std::make_unique<FakeReplyServer>(
        FormatEndpoint(endpoint, kDevice), qm_test::TestContexts().device_requests,
        [part](const std::string& op, const std::vector<std::string>& args) -> std::optional<std::string> {
            // Only the first argument is looked at. So "QmDaqGetDeviceAttribute,hang" and
            // "QmDaqSetDeviceChannelAttribute,hang,Label,a,b" are both held. Since "hang" does not
            // start with AOUT, the proxy routes them to the adc part.
            if (!args.empty() && args[0] == "hang") return std::nullopt;
            // The operation and its arguments are joined with commas after the part's name. For
            // example, op "QmDaqGetDeviceAttribute" with args {"SamplingFrequency"} on the adc
            // server gives "adc:QmDaqGetDeviceAttribute,SamplingFrequency", and with no args it
            // gives "adc:QmDaqGetDeviceAttribute".
            std::string text = part + ":" + op;
            for (const auto& a : args)
                text += "," + a;
            return ReplyJson(0, text);
        });
}

// Goes through the proxy's inproc endpoint, so it must use the same device_requests context as the
// proxy. The time-out is 3000 unless a test passes its own.
invoke_result Inproc(const std::string& request, int timeout = 3000)
{
    return ZmqRequestor(FormatEndpoint(DeviceConfigInprocEndpoint, kDevice), "test",
                        qm_test::TestContexts().device_requests, timeout)
        .DoRequestAndGetReplyMsg(request);
}

// Reaches the same proxy over its ipc endpoint, passing {} for the context instead of the shared
// one that the inproc side needs.
invoke_result Ipc(const std::string& request)
{
    return ZmqRequestor(FormatEndpoint(QmDaqDeviceConfigEndpoint, kDevice), "test", {}, 3000)
        .DoRequestAndGetReplyMsg(request);
}

// Only args[0] decides the part: it goes to Dac when it starts with "AOUT" in any letter case.
// "AOU" is too short and "xAOUT" has the letters later, so both go to Adc. No arguments or an
// empty first argument also go to Adc.
TEST(DeviceObjectConfigProxy, RoutesOnTheFirstArgumentInAnyCase)
{
    using P = DeviceConfigProxy::Part;
    const struct {
        std::vector<std::string> args;
        P part;
    } cases[] = {
        {{}, P::Adc},
        {{""}, P::Adc},
        {{"AIN1", "AOUT1"}, P::Adc},
        {{"aout1"}, P::Dac},
        {{"AOUT"}, P::Dac},
        {{"AoutChannels"}, P::Dac},
        {{"aOuT2", "Range"}, P::Dac},
        {{"AOU"}, P::Adc},
        {{"xAOUT"}, P::Adc},
        {{"Channels"}, P::Adc},
    };
    // The first argument is streamed with a failed check, and "" is streamed when there is none.
    for (const auto& c : cases)
        EXPECT_EQ(DeviceConfigProxy::Route(c.args), c.part) << (c.args.empty() ? "" : c.args[0]);
}

// With both parts served, each request must come back with the same text whether it enters by
// inproc or by ipc.
TEST(DeviceObjectConfigProxy, ForwardsToThePartOnBothEndpoints)
{
    auto adc = PartServer(AdcConfigInprocEndpoint, "adc");
    auto dac = PartServer(DacConfigInprocEndpoint, "dac");
    // The two flags say which parts exist: these tests pair true/false with having an adc or dac
    // server. The context is the one the part servers use.
    DeviceConfigProxy proxy(kDevice, kUri, true, true, qm_test::TestContexts().device_requests);
    proxy.Start();

    const struct {
        std::string request;
        std::string message;
    } cases[] = {
        {"QmDaqGetDeviceAttribute,SamplingFrequency", "adc:QmDaqGetDeviceAttribute,SamplingFrequency"},
        {"QmDaqGetDeviceAttribute", "adc:QmDaqGetDeviceAttribute"},
        {"QmDaqGetDeviceAttribute,AoutChannels", "dac:QmDaqGetDeviceAttribute,AoutChannels"},
        {"QmDaqGetDeviceChannelAttribute,aout1,Range", "dac:QmDaqGetDeviceChannelAttribute,aout1,Range"},
        {"QmDaqSetDeviceChannelAttribute,AIN1,Range,10", "adc:QmDaqSetDeviceChannelAttribute,AIN1,Range,10"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Inproc(c.request).message, c.message) << c.request;
        EXPECT_EQ(Ipc(c.request).message, c.message) << c.request;
    }
    // All the forwarded requests on both endpoints have left the proxy still running.
    EXPECT_TRUE(proxy.Running());
}

// Without the dac part, requests routed there are answered by the proxy itself. The two
// device-attribute operations get NoSuchDeviceAttribute, while the channel operation and even an
// unknown operation get NoSuchChannelAttribute.
TEST(DeviceObjectConfigProxy, AMissingPartAnswersWithoutForwarding)
{
    auto adc = PartServer(AdcConfigInprocEndpoint, "adc");
    DeviceConfigProxy proxy(kDevice, kUri, true, false, qm_test::TestContexts().device_requests);
    proxy.Start();
    EXPECT_EQ(Inproc("QmDaqGetDeviceAttribute,AoutChannels").code, Code(ErrorCode::NoSuchDeviceAttribute));
    EXPECT_EQ(Inproc("QmDaqSetDeviceAttribute,AoutRange,1").code, Code(ErrorCode::NoSuchDeviceAttribute));
    EXPECT_EQ(Inproc("QmDaqGetDeviceChannelAttribute,AOUT1,Range").code, Code(ErrorCode::NoSuchChannelAttribute));
    EXPECT_EQ(Inproc("Whatever,aout1").code, Code(ErrorCode::NoSuchChannelAttribute));
    // A request routed to the adc part is still forwarded, giving code 0.
    EXPECT_EQ(Inproc("QmDaqGetDeviceAttribute,Channels").code, 0);
    // The count shows that a request meant for the absent part was never handed to the other part
    // instead.
    EXPECT_TRUE(adc->Count("QmDaqGetDeviceAttribute,AoutChannels") == 0);
}

TEST(DeviceObjectConfigProxy, NoPartsAtAll)
{
    DeviceConfigProxy proxy(kDevice, kUri, false, false, qm_test::TestContexts().device_requests);
    proxy.Start();
    // With no parts, requests of both routes get the proxy's own answers; AIN1 routes to the
    // absent adc part.
    EXPECT_EQ(Inproc("QmDaqGetDeviceAttribute,SamplingSize").code, Code(ErrorCode::NoSuchDeviceAttribute));
    EXPECT_EQ(Inproc("QmDaqGetDeviceChannelAttribute,AIN1,Range").code, Code(ErrorCode::NoSuchChannelAttribute));
}

TEST(DeviceObjectConfigProxy, AnEmptyRequestIsAnsweredAndTheProxyGoesOn)
{
    auto adc = PartServer(AdcConfigInprocEndpoint, "adc");
    DeviceConfigProxy proxy(kDevice, kUri, true, false, qm_test::TestContexts().device_requests);
    proxy.Start();
    // An empty request names no operation. It is refused with NoSuchApi, and the count below shows
    // it was not forwarded.
    const invoke_result empty = Inproc("");
    EXPECT_EQ(empty.code, Code(ErrorCode::NoSuchApi));
    EXPECT_EQ(empty.message, "no such api.");
    EXPECT_EQ(adc->Requests().size(), 0u);
    // The proxy still forwards normally after the empty request.
    EXPECT_EQ(Inproc("QmDaqGetDeviceAttribute,Channels").message, "adc:QmDaqGetDeviceAttribute,Channels");
}

TEST(DeviceObjectConfigProxy, AnUnansweredForwardTimesOutAndTheProxyGoesOn)
{
    auto adc = PartServer(AdcConfigInprocEndpoint, "adc");
    auto dac = PartServer(DacConfigInprocEndpoint, "dac");
    // The last argument sets the forward time-out to 300, so the hung request fails quickly.
    DeviceConfigProxy proxy(kDevice, kUri, true, true, qm_test::TestContexts().device_requests, 300);
    proxy.Start();
    EXPECT_EQ(Inproc("QmDaqGetDeviceAttribute,hang").code, Code(ErrorCode::RequestTimeout));
    // The dac part has its own socket, so it answers while the adc server still holds the earlier
    // request.
    EXPECT_EQ(Inproc("QmDaqGetDeviceAttribute,AoutChannels").code, 0);
    // The hung part's socket was made anew: another request to it times out
    // again instead of failing the proxy.
    EXPECT_EQ(Inproc("QmDaqGetDeviceAttribute,Channels").code, Code(ErrorCode::RequestTimeout));
    EXPECT_TRUE(proxy.Running());
    // The time-out is logged with the full request text.
    EXPECT_TRUE(qm_test::WaitForLogLine("no reply in time, request = \"QmDaqGetDeviceAttribute,hang\""));
}

// A part that never answers: the proxy gives up first (its time-out is
// shorter than the library's) and its time-out answer reaches the client.
// The client here waits far longer, so a loaded machine cannot race the two.
TEST(DeviceObjectConfigProxy, AStalledPartGetsTheClientTheProxysAnswer)
{
    // This is checked at compile time, so a change to either time-out that reverses the order
    // stops the build.
    static_assert(DeviceConfigProxy::kForwardTimeoutMs < kDefaultRequestTimeoutMs);
    auto adc = PartServer(AdcConfigInprocEndpoint, "adc");
    DeviceConfigProxy proxy(kDevice, kUri, true, false, qm_test::TestContexts().device_requests);
    proxy.Start();
    // The client waits 60000, far longer than the proxy's forward time-out.
    ZmqRequestor client(FormatEndpoint(QmDaqDeviceConfigEndpoint, kDevice), "test", {}, 60000);
    // If the client's own wait ran out, the message would be "the client gave up". Getting "the
    // request timed out." instead shows the reply came from the proxy.
    client.SetTimeoutExplainer([](int) { return std::optional<std::string>("the client gave up"); });
    const invoke_result result = client.DoRequestAndGetReplyMsg("QmDaqSetDeviceChannelAttribute,hang,Label,a,b");
    // This confirms the request really reached the part server and was held there, rather than
    // failing earlier.
    EXPECT_TRUE(adc->WaitUntilHolding());
    EXPECT_EQ(result.code, Code(ErrorCode::RequestTimeout));
    EXPECT_EQ(result.message, "the request timed out.");
}

TEST(DeviceObjectConfigProxy, StopWhileARequestIsInFlight)
{
    auto adc = PartServer(AdcConfigInprocEndpoint, "adc");
    auto proxy =
        std::make_unique<DeviceConfigProxy>(kDevice, kUri, true, false, qm_test::TestContexts().device_requests);
    proxy->Start();
    // Inproc blocks until an answer or its 2000 time-out, so it runs on its own thread while the
    // proxy is destroyed.
    std::thread caller([] { (void)Inproc("QmDaqGetDeviceAttribute,hang", 2000); });
    // The proxy is destroyed only after the part is holding the request, so destruction happens
    // with a forward still open.
    ASSERT_TRUE(adc->WaitUntilHolding());
    const auto begin = std::chrono::steady_clock::now();
    proxy.reset();
    // The stop does not wait out the forward's time-out (the margin is for
    // a loaded machine).
    EXPECT_LT(std::chrono::steady_clock::now() - begin,
              std::chrono::milliseconds(DeviceConfigProxy::kForwardTimeoutMs) - 1s);
    // The caller ends by an answer or by its own time-out, and is joined before the part server
    // goes out of scope.
    caller.join();
}

TEST(DeviceObjectConfigProxy, BindFailuresAreThrownToTheOpener)
{
    // This instance keeps its names bound, so a second proxy for the same device fails in its
    // constructor with zmq::error_t, without Start.
    DeviceConfigProxy first(kDevice, kUri, false, false, qm_test::TestContexts().device_requests);
    EXPECT_THROW(DeviceConfigProxy(kDevice, kUri, false, false, qm_test::TestContexts().device_requests), zmq::error_t);
    // Device names containing "/" and a 120-character name are refused with std::invalid_argument.
    EXPECT_THROW(DeviceConfigProxy("a/b", kUri, false, false, qm_test::TestContexts().device_requests),
                 std::invalid_argument);
    EXPECT_THROW(DeviceConfigProxy(std::string(120, 'n'), kUri, false, false, qm_test::TestContexts().device_requests),
                 std::invalid_argument);
}

TEST(DeviceObjectConfigProxy, ItsNamesAreFreeAgainAfterDestruction)
{
    // Each round rebinds the same names. Any destruction that left them bound would make the next
    // constructor throw, as the test above shows.
    for (int i = 0; i < 3; ++i) {
        DeviceConfigProxy proxy(kDevice, kUri, false, false, qm_test::TestContexts().device_requests);
        proxy.Start();
        // There are no parts, so this answer comes from the proxy itself and shows the rebuilt
        // proxy is serving.
        EXPECT_EQ(Inproc("QmDaqGetDeviceAttribute,X").code, Code(ErrorCode::NoSuchDeviceAttribute));
    }
}

// Runs the request tool through the shell with stderr discarded and returns its stdout. status
// receives pclose's raw wait status, which is 0 for a normal exit with 0 and otherwise must be
// read with WIFEXITED/WEXITSTATUS.
std::string RunTool(const std::string& args, int& status)
{
    const std::string command = std::string(QM_REQUEST_TOOL) + " " + args + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed");
    std::string out;
    std::array<char, 256> chunk{};
    // fgets reads at most 255 characters per call plus the terminator. Longer lines arrive in
    // several chunks and are joined back unchanged.
    while (std::fgets(chunk.data(), chunk.size(), pipe))
        out += chunk.data();
    status = pclose(pipe);
    return out;
}

TEST(DeviceObjectConfigProxy, TheRequestToolPrintsTheReplyJson)
{
    auto adc = PartServer(AdcConfigInprocEndpoint, "adc");
    DeviceConfigProxy proxy(kDevice, kUri, true, false, qm_test::TestContexts().device_requests);
    proxy.Start();
    int status = -1;
    // The tool is given the data folder, the endpoint name "QmDaqDeviceConfig,dev1" and the
    // request. Its stdout must equal the reply JSON exactly, so it prints nothing else there.
    const std::string out =
        RunTool("-d " + qm_test::TestDataFolder() + " QmDaqDeviceConfig,dev1 QmDaqGetDeviceAttribute,SamplingFrequency",
                status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, ReplyJson(0, "adc:QmDaqGetDeviceAttribute,SamplingFrequency"));

    // Nobody on the endpoint: a clear failure, not a hang.
    RunTool("-t 200 -d " + qm_test::TestDataFolder() + " QmDaqDeviceConfig,nobody QmDaqGetDeviceAttribute,X", status);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    // A single argument is refused with exit status 1.
    RunTool("onlyone", status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
