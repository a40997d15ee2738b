// The event server's thread: every event handed over, handler failures
// logged without ending the thread, and a socket that could not be bound made
// again until it serves.
#include "TaskManager/taskserver/GlobalTaskEventServer.h"
#include "tests/fixtures/test_contexts.h"
#include "tests/fixtures/test_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <vector>

using namespace qm_test;

namespace {

constexpr char kEndpoint[] = "inproc://event_server_test";

class Received {
public:
    void operator()(const std::string& text)
    {
        if (text == "throw std") {
            throw std::runtime_error("handler failed");
        }
        if (text == "throw other") {
            throw 42;
        }
        std::lock_guard lock(mutex_);
        texts_.push_back(text);
    }
    std::vector<std::string> texts() const
    {
        std::lock_guard lock(mutex_);
        return texts_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
};

void Push(const std::string& text)
{
    zmq::socket_t push(*qm_test::TestContexts().task_events, zmq::socket_type::push);
    push.connect(kEndpoint);
    push.send(zmq::buffer(text), zmq::send_flags::none);
}

}  // namespace

TEST(TaskServerEventServer, HandlerFailuresAreLoggedAndTheThreadGoesOn)
{
    Received received;
    GlobalTaskEventServer server(kEndpoint, "test_events", qm_test::TestContexts().task_events,
                                 [&](const std::string& text) { received(text); });
    server.start();
    for (const char* text : {"one", "throw std", "two", "throw other", "three"}) {
        Push(text);
    }
    EXPECT_TRUE(WaitUntil([&] { return received.texts().size() == 3; }));
    // Each push comes from a socket of its own, so arrival order is not fixed.
    auto texts = received.texts();
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"one", "three", "two"}));
    EXPECT_TRUE(WaitForLogLine("\"test_events\", std::execption, msg = \"handler failed\""));
    EXPECT_TRUE(WaitForLogLine("\"test_events\", Unknown exception in on_event"));
    server.stop();
    server.stop();
}

TEST(TaskServerEventServer, ASocketThatCannotBindIsMadeAgain)
{
    auto blocker = std::make_unique<zmq::socket_t>(*qm_test::TestContexts().task_events, zmq::socket_type::pull);
    blocker->set(zmq::sockopt::linger, 0);
    blocker->bind(kEndpoint);

    Received received;
    GlobalTaskEventServer server(kEndpoint, "test_events", qm_test::TestContexts().task_events,
                                 [&](const std::string& text) { received(text); });
    server.start();
    EXPECT_TRUE(WaitForLogLine("\"test_events\", zmq::error_t, msg = \"Address already in use\""));

    blocker->unbind(kEndpoint);
    blocker.reset();
    // Pushed while nobody is bound: delivered once the server binds again.
    Push("after");
    EXPECT_TRUE(WaitUntil([&] { return received.texts() == std::vector<std::string>{"after"}; }));
}
