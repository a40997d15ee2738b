// qm-request: sends one request text to a daemon endpoint and prints the
// reply JSON.
//
//   qm-request [-d DATA_FOLDER] [-t TIMEOUT_MS] ENDPOINT REQUEST
//
// ENDPOINT is the name inside the data folder, for example
// "QmDaqDeviceConfig,dev1" or "QmDaqGlobalTask"; a full "ipc://" or "tcp://"
// address is used as given. Without -d the data folder of this user is used.
// Exit status: 0 with a reply, 1 on bad usage, 2 when no reply came in time,
// 3 on a socket error.
#include <zmq.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "common/data_folder.h"
#include "common/zmq_requestor.h"
#include "platform/endpoint_name.h"

namespace {

void Usage()
{
    std::cerr << "usage: qm-request [-d DATA_FOLDER] [-t TIMEOUT_MS] ENDPOINT REQUEST\n";
}

bool ParseTimeout(const std::string& text, int& out)
{
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v <= 0 || v > 3600000) return false;
    out = static_cast<int>(v);
    return true;
}

std::string BuildAddress(std::string folder, const std::string& endpoint)
{
    if (endpoint.find("://") != std::string::npos) return endpoint;
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return "ipc://" + folder + endpoint;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string folder;
    bool folder_given = false;
    int timeout = kDefaultRequestTimeoutMs;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "-d" || a == "-t") && i + 1 < argc) {
            if (a == "-d") {
                folder = argv[++i];
                folder_given = true;
            } else if (!ParseTimeout(argv[++i], timeout)) {
                Usage();
                return 1;
            }
        } else if (a == "-h" || a == "--help") {
            Usage();
            return 0;
        } else {
            break;
        }
    }
    if (argc - i != 2) {
        Usage();
        return 1;
    }
    const std::string endpoint = argv[i];
    const std::string request = argv[i + 1];
    if (!folder_given) folder = GetDataFolder();
    const std::string address = BuildAddress(folder, endpoint);
    if (!platform::EndpointPathFits(address)) {
        std::cerr << "qm-request: endpoint path too long: " << address << "\n";
        return 1;
    }

    try {
        zmq::context_t context;
        zmq::socket_t socket(context, zmq::socket_type::req);
        socket.set(zmq::sockopt::linger, 0);
        socket.set(zmq::sockopt::sndtimeo, timeout);
        socket.set(zmq::sockopt::rcvtimeo, timeout);
        socket.connect(address);
        (void)socket.send(zmq::buffer(request), zmq::send_flags::none);
        zmq::message_t reply;
        if (!socket.recv(reply, zmq::recv_flags::none)) {
            std::cerr << "qm-request: no reply from " << address << " within " << timeout << " ms\n";
            return 2;
        }
        std::string text = reply.to_string();
        std::cout << text;
        if (text.empty() || text.back() != '\n') std::cout << '\n';
        std::cout.flush();
        return 0;
    } catch (const zmq::error_t& e) {
        std::cerr << "qm-request: " << e.what() << "\n";
        return 3;
    }
}
