#pragma once
// Checks for names that become part of a socket path.
#include <cstddef>
#include <string_view>

namespace platform {

// Longest path a Unix socket address holds.
inline constexpr std::size_t kMaxSocketPath = 107;

// Non-empty, no "/", "\", "{", "}", ",", control character or "..".
bool IsValidEndpointName(std::string_view name);

// True when the endpoint is not an "ipc://" one, or its path fits a Unix
// socket address (at most kMaxSocketPath bytes, not empty).
bool EndpointPathFits(std::string_view endpoint);

}  // namespace platform
