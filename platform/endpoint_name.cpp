#include "platform/endpoint_name.h"

namespace platform {

bool IsValidEndpointName(std::string_view name)
{
    // ".." is refused anywhere in the name, so "a..b" fails too.
    if (name.empty() || name.find("..") != std::string_view::npos) return false;
    for (char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return false;
        switch (c) {
        case '/':
        case '\\':
        case '{':
        case '}':
        case ',':
            return false;
        default:
            break;
        }
    }
    return true;
}

bool EndpointPathFits(std::string_view endpoint)
{
    constexpr std::string_view ipc = "ipc://";
    if (endpoint.substr(0, ipc.size()) != ipc) return true;
    const std::size_t len = endpoint.size() - ipc.size();
    return len > 0 && len <= kMaxSocketPath;
}

}  // namespace platform
