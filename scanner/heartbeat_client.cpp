/*
 * Runs one GETID exchange over TCP and writes its outcome as text into a string the caller owns.
 * StartConnect and HandleConnect try each endpoint in turn. Once a connection is made, the write
 * of "GETID\n" and the read of one line run together, and HandleRead parses that line. One steady
 * timer, rearmed for each stage, drives CheckDeadline, which closes the socket on expiry so that
 * the pending operation fails; Stop marks the client finished.
 */
#include "scanner/heartbeat_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "scanner/device_key.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::string CodeText(const boost::system::error_code& ec)
{
    return "-" + std::to_string(ec.value());
}

}  // namespace

HeartBeatClient::HeartBeatClient(asio::io_context& io, std::string address, StampFn stamp, int timeout_seconds,
                                 std::string& result)
    : socket_(io),
      input_(kMaxGetIdAnswer),
      deadline_(io),
      timeout_(timeout_seconds),
      address_(std::move(address)),
      stamp_(std::move(stamp)),
      result_(result)
{
    input_.prepare(128);
}

void HeartBeatClient::Start(const Endpoints& endpoints)
{
    endpoints_ = endpoints;
    StartConnect(endpoints_.begin());
    // This wait is registered after StartConnect has set the first expiry, and the handler rearms
    // itself until Stop.
    deadline_.async_wait([this](const boost::system::error_code&) { CheckDeadline(); });
}

void HeartBeatClient::StartConnect(Endpoints::iterator it)
{
    if (it == endpoints_.end()) {
        Stop();
        return;
    }
    deadline_.expires_after(std::chrono::seconds(timeout_));
    boost::system::error_code ignored;
    if (!socket_.is_open()) socket_.open(it->endpoint().protocol(), ignored);
    socket_.async_connect(it->endpoint(), [this, it](const boost::system::error_code& ec) { HandleConnect(ec, it); });
}

void HeartBeatClient::HandleConnect(const boost::system::error_code& ec, Endpoints::iterator it)
{
    if (stopped_) return;
    // A closed socket means CheckDeadline cut the connect off, which is reported as "-138". Each
    // failed endpoint overwrites the result, so the last endpoint's outcome remains when the list
    // runs out.
    if (!socket_.is_open()) {
        result_ = "-138";
        StartConnect(std::next(it));
    } else if (ec) {
        result_ = CodeText(ec);
        boost::system::error_code ignored;
        socket_.close(ignored);
        StartConnect(std::next(it));
    } else {
        asio::async_write(socket_, asio::buffer("GETID\n", 6),
                          [this](const boost::system::error_code& e, std::size_t) { HandleWrite(e); });
        // The deadline is rearmed for the answer. When it fires, the read fails with an
        // aborted-operation error, which ProbeFailureText reports under ECANCELED.
        deadline_.expires_after(std::chrono::seconds(timeout_));
        asio::async_read_until(socket_, input_, '\n',
                               [this](const boost::system::error_code& e, std::size_t) { HandleRead(e); });
    }
}

void HeartBeatClient::HandleWrite(const boost::system::error_code& ec)
{
    if (stopped_ || !ec) return;
    result_ = CodeText(ec);
    Stop();
}

void HeartBeatClient::HandleRead(const boost::system::error_code& ec)
{
    if (stopped_) return;
    if (ec == asio::error::not_found) {
        // No line end within the bound: not a device.
        result_ = "-22";
        Stop();
        return;
    }
    if (ec) {
        result_ = CodeText(ec);
        Stop();
        return;
    }
    std::string text(asio::buffers_begin(input_.data()), asio::buffers_end(input_.data()));
    text.resize(text.find('\n'));
    if (!text.empty() && text != "\r") {
        if (auto key = IpDeviceKeyFromGetId(text, address_)) {
            result_ = *key;
            if (stamp_) stamp_(*key);
        } else {
            result_ = "-22";
        }
    } else {
        result_.clear();
    }
    Stop();
}

void HeartBeatClient::CheckDeadline()
{
    if (stopped_) return;
    // Rearming with expires_after also wakes this handler early, so only a real expiry closes the
    // socket. After that the expiry is pushed to the maximum until StartConnect or HandleConnect
    // rearms it.
    if (deadline_.expiry() <= asio::steady_timer::clock_type::now()) {
        boost::system::error_code ignored;
        socket_.close(ignored);
        deadline_.expires_at(asio::steady_timer::time_point::max());
    }
    deadline_.async_wait([this](const boost::system::error_code&) { CheckDeadline(); });
}

void HeartBeatClient::Stop()
{
    stopped_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
    deadline_.cancel();
}

std::string ProbeGetId(const std::string& address, int timeout_seconds, const StampFn& stamp,
                       const std::function<void(asio::io_context*)>& on_context, unsigned short port)
{
    if (!IsIpv4AddressText(address)) throw std::invalid_argument("not an IPv4 address: \"" + address + "\"");
    const auto endpoint = tcp::endpoint(asio::ip::make_address_v4(address), port);
    // A one-entry results list lets Start walk its endpoints without any name lookup.
    const auto endpoints = tcp::resolver::results_type::create(endpoint, address, std::to_string(port));
    asio::io_context io;
    std::string result;
    HeartBeatClient client(io, address, stamp, timeout_seconds, result);
    client.Start(endpoints);
    // This is declared after client and io, so it is destroyed first: on_context gets nullptr
    // before the io_context goes away, also when run throws.
    struct Registration {
        const std::function<void(asio::io_context*)>& fn;
        ~Registration()
        {
            if (fn) fn(nullptr);
        }
    } registration{on_context};
    if (on_context) on_context(&io);
    io.run();
    // When another thread stopped io first, Stop never ran, and the probe counts as cut short.
    if (!client.Finished()) return kProbeCutShort;
    return result;
}

std::optional<std::string> ProbeFailureText(const std::string& address, const std::string& result, int timeout_seconds,
                                            unsigned short port)
{
    const std::string peer = address + ":" + std::to_string(port);
    if (result.empty()) return "no device id from " + peer + ": it answered GETID with an empty line";
    if (result[0] != '-') return std::nullopt;
    char* end = nullptr;
    const long code = std::strtol(result.c_str() + 1, &end, 10);
    if (end == result.c_str() + 1 || *end != '\0') return peer + ": " + result;
    const std::string within = " within " + std::to_string(timeout_seconds) + " s";
    switch (code) {
    case 138:  // the connect deadline
        return "no answer from " + peer + within;
    case ECANCELED:  // the answer's deadline closed the connection
        return "no answer to GETID from " + peer + within;
    case ECONNREFUSED:
        return "connection refused by " + peer;
    case EBUSY:
        return "a probe of " + address + " is already running";
    case ESHUTDOWN:
        return "the probe of " + peer + " was cut short: the daemon stops";
    case EINVAL:
        return "the answer of " + peer + " to GETID is not a device id";
    default:
        return "probe of " + peer + " failed: " + boost::system::system_category().message(static_cast<int>(code));
    }
}
