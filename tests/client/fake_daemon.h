// Scripted stand-ins for the daemon's device side, on the endpoints of this
// test's data folder: the device manager ("QmDaqGetDevices" and the
// "QmDaqDeviceUpdate" publication), the network discovery ("QmDaqAddDevice")
// and per device its "QmDaqDeviceConfig" endpoint.
#pragma once

#include <zmq.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/endpoints.h"
#include "common/error_codes.h"
#include "common/invoke_result.h"
#include "common/string_util.h"
#include "tests/fixtures/fake_reply_server.h"
#include "tests/fixtures/test_env.h"

namespace qm_test {

inline std::shared_ptr<zmq::context_t> FakeContext()
{
    static auto context = std::make_shared<zmq::context_t>(1);
    return context;
}

// "QmDaqGetDevices" answers {length, names}, or a failure when told so.
class FakeDeviceManager {
public:
    FakeDeviceManager()
        : publisher_(*FakeContext(), zmq::socket_type::pub),
          server_(QmDaqDeviceManagerEndpoint, FakeContext(),
                  [this](const std::string& op, const std::vector<std::string>&) -> std::optional<std::string> {
                      std::lock_guard lock(mutex_);
                      if (op != "QmDaqGetDevices") return ReplyJson(Code(ErrorCode::NoSuchApi));
                      if (failure_) return to_json_format_string(*failure_);
                      return ReplyJson(static_cast<int>(names_.size()), names_);
                  })
    {
        publisher_.set(zmq::sockopt::linger, 0);
        publisher_.bind(QmDaqDeviceUpdateEndpoint);
    }

    void SetNames(const std::string& names)
    {
        std::lock_guard lock(mutex_);
        names_ = names;
    }
    void SetFailure(std::optional<invoke_result> failure)
    {
        std::lock_guard lock(mutex_);
        failure_ = std::move(failure);
    }
    // Sets the list and publishes it.
    void Publish(const std::string& names)
    {
        SetNames(names);
        publisher_.send(zmq::buffer(names), zmq::send_flags::none);
    }
    // A subscriber joins some time after it connects: publishes again (the
    // same list) until pred holds.
    template <class Pred>
    bool PublishUntil(const std::string& names, Pred pred)
    {
        return WaitUntil([&] {
            if (pred()) return true;
            Publish(names);
            std::this_thread::sleep_for(20ms);
            return pred();
        });
    }
    std::size_t Requests() const { return server_.Requests().size(); }

private:
    std::mutex mutex_;
    std::string names_;
    std::optional<invoke_result> failure_;
    zmq::socket_t publisher_;
    FakeReplyServer server_;  // last: its thread reads the fields above
};

// A device's configuration endpoint: "QmDaqGetDeviceAttribute,<name>" from a
// table (missing names: NoSuchDeviceAttribute); a request text given its own
// reply (SetReply: a channel attribute read, a write that fails) gets it;
// every other request answered {0, "success."}. Requests are recorded.
class FakeDeviceEndpoint {
public:
    FakeDeviceEndpoint(const std::string& device, std::map<std::string, invoke_result> attributes)
        : attributes_(std::move(attributes)),
          server_(FormatEndpoint(QmDaqDeviceConfigEndpoint, device), FakeContext(),
                  [this](const std::string& op, const std::vector<std::string>& args) -> std::optional<std::string> {
                      std::lock_guard lock(mutex_);
                      std::string text = op;
                      for (const auto& a : args)
                          text += "," + a;
                      if (const auto it = replies_.find(text); it != replies_.end())
                          return to_json_format_string(it->second);
                      if (op == "QmDaqGetDeviceAttribute" && !args.empty()) {
                          const auto it = attributes_.find(args[0]);
                          return to_json_format_string(it == attributes_.end()
                                                           ? make_invoke_result(ErrorCode::NoSuchDeviceAttribute)
                                                           : it->second);
                      }
                      return ReplyJson(0);
                  })
    {
    }

    void Set(const std::string& name, invoke_result value)
    {
        std::lock_guard lock(mutex_);
        attributes_[name] = std::move(value);
    }
    // The reply to one exact request text ("QmDaqSetDeviceAttribute,TriggerMode,Posedge").
    void SetReply(const std::string& request, invoke_result reply)
    {
        std::lock_guard lock(mutex_);
        replies_[request] = std::move(reply);
    }
    std::vector<std::string> Requests() const { return server_.Requests(); }
    std::size_t Count(const std::string& request) const { return server_.Count(request); }
    void Stop() { server_.Stop(); }

private:
    std::mutex mutex_;
    std::map<std::string, invoke_result> attributes_;
    std::map<std::string, invoke_result> replies_;
    FakeReplyServer server_;
};

// A listed text as a reply: {length, text}.
inline invoke_result Text(const std::string& text)
{
    return {static_cast<int>(text.size()), text};
}

// An input part with AIN0, AIN1 and an output part with AOUT0.
inline std::map<std::string, invoke_result> TwoPartDevice(const std::string& address)
{
    return {{"Address", Text(address)},      {"AoutAddress", Text(address)},
            {"Channels", Text("AIN0,AIN1")}, {"Attributes", Text("SamplingFrequency,BufferSize")},
            {"AoutChannels", Text("AOUT0")}, {"AoutAttributes", Text("OutputRate")}};
}

// The network discovery's "QmDaqAddDevice": answers with the given reply.
class FakeScanner {
public:
    explicit FakeScanner(invoke_result reply)
        : reply_(std::move(reply)),
          server_(QmDaqIioDevicesEndpoint, FakeContext(),
                  [this](const std::string&, const std::vector<std::string>&) -> std::optional<std::string> {
                      return to_json_format_string(reply_);
                  })
    {
    }
    std::vector<std::string> Requests() const { return server_.Requests(); }

private:
    invoke_result reply_;
    FakeReplyServer server_;
};

}  // namespace qm_test
