#pragma once
#include <cerrno>
// GETID probe: connect to address:30431, send "GETID\n", read one line
// "qm<digits>-<32 hex>" and stamp the key it names. The caller logs the
// result (the scanner: when it changes).
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>

#include <functional>
#include <optional>
#include <string>

inline constexpr unsigned short kGetIdPort = 30431;
inline constexpr std::size_t kMaxGetIdAnswer = 256;

using StampFn = std::function<void(const std::string& key)>;

class HeartBeatClient {
public:
    // result: "" until the probe ends; then a device key, "" (empty answer),
    // "-138" (connect deadline), "-22" (answer not a model and id, or too
    // long) or "-" + the socket error code.
    HeartBeatClient(boost::asio::io_context& io, std::string address, StampFn stamp, int timeout_seconds,
                    std::string& result);

    void Start(const boost::asio::ip::tcp::resolver::results_type& endpoints);

private:
    using Endpoints = boost::asio::ip::tcp::resolver::results_type;
    void StartConnect(Endpoints::iterator it);
    void HandleConnect(const boost::system::error_code& ec, Endpoints::iterator it);
    void HandleWrite(const boost::system::error_code& ec);
    void HandleRead(const boost::system::error_code& ec);
    void CheckDeadline();
    void Stop();

public:
    // The probe came to its end (else its I/O context was stopped first).
    bool Finished() const { return stopped_; }

private:
    bool stopped_ = false;
    boost::asio::ip::tcp::socket socket_;
    boost::asio::streambuf input_;
    boost::asio::steady_timer deadline_;
    int timeout_;
    std::string address_;
    StampFn stamp_;
    std::string& result_;
    Endpoints endpoints_;
};

// The result of a probe whose I/O context was stopped before it ended.
inline const std::string kProbeCutShort = "-" + std::to_string(ESHUTDOWN);

// Why a probe's result is not a device, said for the user ("connection
// refused by 127.0.6.99:30431"); nullopt when the result is a device key.
// An empty result (the device answered an empty line) is a failure too.
std::optional<std::string> ProbeFailureText(const std::string& address, const std::string& result, int timeout_seconds,
                                            unsigned short port = kGetIdPort);

// One probe of an IPv4 address text on an I/O context of its own. The
// address is taken as a literal, never resolved by name: anything else
// throws std::invalid_argument. on_context sees the I/O context before it
// runs (so that a stop can cut the probe short) and nullptr after. A probe
// cut short so gives kProbeCutShort.
std::string ProbeGetId(const std::string& address, int timeout_seconds, const StampFn& stamp,
                       const std::function<void(boost::asio::io_context*)>& on_context = {},
                       unsigned short port = kGetIdPort);
