/*
 * Relays each attribute request of one device to the server of its input or output part and sends
 * the answer back. The proxy thread, started by Start, polls the REP socket and hands each request
 * to ForwardConfigRequest. That method reads all parts, chooses the part with Route, forwards the
 * request on the matching REQ socket and relays the reply. When a request cannot be forwarded, a
 * result JSON with an error code is the answer. Run ends when Stop sets stop_ or a socket error
 * fails a round, and running_ follows it.
 */
#include "TaskManager/device/DeviceConfigProxy.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "common/channel_kind.h"
#include "common/endpoints.h"
#include "common/protocol.h"
#include "common/message_limits.h"
#include "common/ipc_endpoint.h"
#include "common/invoke_result.h"
#include "common/log.h"
#include "common/thread_round.h"
#include "common/string_util.h"

namespace {

// Attribute requests are short texts; a larger frame drops its sender.

std::string ResultJson(int code)
{
    // A result JSON built from the error code alone, as sent when no part answers.
    return to_json_format_string(make_invoke_result(code));
}

}  // namespace

DeviceConfigProxy::DeviceConfigProxy(std::string device_name, std::string device_uri, bool has_adc, bool has_dac,
                                     std::shared_ptr<zmq::context_t> context, int forward_timeout_ms)
    : name_(std::move(device_name)),
      uri_(std::move(device_uri)),
      display_name_(fmt::format("device<{},{}> config", name_, uri_)),
      has_adc_(has_adc),
      has_dac_(has_dac),
      forward_timeout_ms_(forward_timeout_ms),
      context_(std::move(context))
{
    // Both names are checked before any socket is made, so an unusable device name throws without
    // binding anything.
    auto inproc = MakeCheckedEndpoint(DeviceConfigInprocEndpoint, name_);
    auto ipc = MakeCheckedEndpoint(QmDaqDeviceConfigEndpoint, name_);
    if (!inproc || !ipc)
        throw std::invalid_argument(fmt::format("device<{}>, the name cannot be part of an endpoint", name_));
    inproc_endpoint_ = std::move(*inproc);
    ipc_endpoint_ = std::move(*ipc);

    rep_ = zmq::socket_t(*context_, zmq::socket_type::rep);
    // Linger 0: unsent replies are discarded when the socket closes.
    rep_.set(zmq::sockopt::linger, 0);
    rep_.set(zmq::sockopt::maxmsgsize, kMaxRequestBytes);
    rep_.bind(inproc_endpoint_);
    rep_.bind(ipc_endpoint_);
    // Only the parts the device has get a socket; requests for a missing part get a NoSuch code.
    if (has_adc_) adc_ = MakeRequestSocket(Part::Adc);
    if (has_dac_) dac_ = MakeRequestSocket(Part::Dac);
}

DeviceConfigProxy::~DeviceConfigProxy()
{
    Stop();
    // Free both names at once, so the device can be opened again right away.
    for (const auto* endpoint : {&inproc_endpoint_, &ipc_endpoint_})
        UnbindEndpoint(rep_, *endpoint);
}

zmq::socket_t DeviceConfigProxy::MakeRequestSocket(Part part) const
{
    zmq::socket_t socket(*context_, zmq::socket_type::req);
    socket.set(zmq::sockopt::linger, 0);
    // Makes a send that the part's server does not take fail after forward_timeout_ms_ instead of
    // blocking the proxy thread.
    socket.set(zmq::sockopt::sndtimeo, forward_timeout_ms_);
    socket.set(zmq::sockopt::maxmsgsize, kMaxReplyBytes);
    socket.connect(FormatEndpoint(part == Part::Dac ? DacConfigInprocEndpoint : AdcConfigInprocEndpoint, name_));
    return socket;
}

void DeviceConfigProxy::Start()
{
    // A second Start while the thread exists does nothing. running_ is set before the thread
    // starts, so Running is true at once, and it is reset if the thread cannot be created.
    if (thread_.joinable()) return;
    stop_ = false;
    running_ = true;
    try {
        thread_ = std::thread(&DeviceConfigProxy::Run, this);
    } catch (...) {
        running_ = false;
        throw;
    }
}

void DeviceConfigProxy::Stop()
{
    // Run checks stop_ each round, and a round waits at most kPollTimeoutMs.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

DeviceConfigProxy::Part DeviceConfigProxy::Route(const std::vector<std::string>& args)
{
    // A request without arguments goes to the input part.
    if (args.empty()) return Part::Adc;
    // Only the first four characters are compared; for example, "aout3" is tested as "AOUT".
    std::string first = args.front().substr(0, 4);
    std::transform(first.begin(), first.end(), first.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return IsOutputChannel(first) ? Part::Dac : Part::Adc;
}

void DeviceConfigProxy::Run()
{
    while (!stop_) {
        const RoundOutcome outcome =
            RunLoggedRound([this] { return fmt::format("\"{}\"", display_name_); },
                           [this] {
                               zmq::pollitem_t item{rep_.handle(), 0, ZMQ_POLLIN, 0};
                               if (zmq::poll(&item, 1, std::chrono::milliseconds(kPollTimeoutMs)) <= 0) return;
                               if (item.revents & ZMQ_POLLIN) ForwardConfigRequest();
                           });
        // A socket error other than an interruption ends the proxy.
        if (outcome.kind == RoundOutcome::ContextEnded ||
            (outcome.kind == RoundOutcome::Failed && outcome.zmq_error != 0))
            break;
    }
    // Cleared on every exit from the loop, including a socket error.
    running_ = false;
}

void DeviceConfigProxy::Reply(const std::string& text)
{
    (void)rep_.send(zmq::buffer(text), zmq::send_flags::none);
}

void DeviceConfigProxy::ForwardConfigRequest()
{
    std::vector<zmq::message_t> parts;
    // Takes every part of the request without waiting; the first part holds the comma-separated
    // text.
    do {
        zmq::message_t part;
        if (!rep_.recv(part, zmq::recv_flags::dontwait)) break;
        parts.push_back(std::move(part));
    } while (parts.back().more());
    if (parts.empty()) return;

    const std::string text = parts.front().to_string();
    LogDebug("\"{}\" recv request : \"{}\"", display_name_, LogText(text));
    // An empty request names no operation; the parts' servers would not
    // answer it.
    if (text.empty()) {
        Reply(ResultJson(Code(ErrorCode::NoSuchApi)));
        return;
    }
    // For example, "op,aout1,x" gives operation "op" and arguments {"aout1", "x"}, and is routed
    // to the output part.
    std::vector<std::string> fields = Split(text, ",");
    const std::string operation = fields.front();
    fields.erase(fields.begin());
    const Part part = Route(fields);
    auto& socket = SocketOf(part);
    // The device lacks the part; the code tells a device attribute request from a channel
    // attribute request.
    if (!socket) {
        const bool device_attribute =
            operation == qm_protocol::kGetDeviceAttribute.name || operation == qm_protocol::kSetDeviceAttribute.name;
        Reply(ResultJson(device_attribute ? Code(ErrorCode::NoSuchDeviceAttribute)
                                          : Code(ErrorCode::NoSuchChannelAttribute)));
        return;
    }

    // Parts are forwarded as they came, with the more flag on all but the last.
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto flags = i + 1 < parts.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
        if (!socket->send(parts[i], flags)) {
            // The part's server took nothing in time: start that socket over.
            LogError("\"{}\", request not sent in time, request = \"{}\"", display_name_, LogText(text));
            socket = MakeRequestSocket(part);
            Reply(ResultJson(Code(ErrorCode::RequestTimeout)));
            return;
        }
    }

    // One deadline for the whole wait; polling in slices of at most kPollTimeoutMs keeps stop_
    // checked.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(forward_timeout_ms_);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // A request socket that got no reply cannot send again: make it anew.
            LogError("\"{}\", no reply in time, request = \"{}\"", display_name_, LogText(text));
            socket = MakeRequestSocket(part);
            Reply(ResultJson(Code(ErrorCode::RequestTimeout)));
            return;
        }
        // Returns without answering when asked to stop.
        if (stop_) return;
        zmq::pollitem_t item{socket->handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, std::min(left, std::chrono::milliseconds(kPollTimeoutMs))) > 0 &&
            (item.revents & ZMQ_POLLIN))
            break;
    }

    // Relay the reply part by part.
    for (;;) {
        // Each part is sent with the same more flag it arrived with, so the client gets the reply
        // with its shape unchanged.
        zmq::message_t part_message;
        if (!socket->recv(part_message, zmq::recv_flags::dontwait)) break;
        const bool more = part_message.more();
        (void)rep_.send(part_message, more ? zmq::send_flags::sndmore : zmq::send_flags::none);
        if (!more) break;
    }
}
