// Socket files that outlived their owner: a daemon that was killed leaves the
// ones it bound, a client that ended leaves the ones of its output writes.
// Only the holder of the data folder's lock sweeps them.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Removes each Unix socket file in folder whose name begins with prefix and
// that nothing listens on any more (a connect is refused). Files of live
// owners, and anything that is not a socket, stay. Returns how many were
// removed; never throws.
std::size_t RemoveStaleSockets(const std::string& folder, const std::string& prefix);

}  // namespace platform
