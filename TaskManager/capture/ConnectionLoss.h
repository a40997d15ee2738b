// Error numbers that mean a device's connection is gone (reset, closed,
// broken by a time-out): the device must be closed and opened again. EBADF
// is the cancel of a normal stop and is not one of them.
#pragma once

#include <cerrno>

namespace qm_capture {

inline bool IsConnectionLoss(int code)
{
    return code == ECONNRESET || code == EPIPE || code == ECONNABORTED || code == ENOTCONN || code == ETIMEDOUT;
}

}  // namespace qm_capture
