#include "common/ipc_endpoint.h"

#include <sys/stat.h>
#include <unistd.h>

std::string IpcSocketPath(const std::string& endpoint)
{
    constexpr char kIpc[] = "ipc://";
    if (endpoint.rfind(kIpc, 0) != 0) return {};
    return endpoint.substr(sizeof(kIpc) - 1);
}

void RemoveIpcSocketFile(const std::string& endpoint) noexcept
{
    try {
        const std::string path = IpcSocketPath(endpoint);
        struct stat st {};
        // lstat with S_ISSOCK means only a socket file is unlinked, never a regular file or the
        // target of a link.
        if (!path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
    } catch (...) {
    }
}

void UnbindEndpoint(zmq::socket_t& socket, const std::string& endpoint) noexcept
{
    try {
        if (socket.handle() != nullptr) socket.unbind(endpoint);
    } catch (...) {
    }
    RemoveIpcSocketFile(endpoint);
}
