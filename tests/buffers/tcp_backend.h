// A small back end for tests over the iiod client and loopback TCP: one
// connection for the context (5 s time-outs), one per device buffer without a
// time-out. Cancel shuts the buffer connection down, so a blocked refill
// returns. It stands in for the network back end where that is not built.
#pragma once

#include "iio/iio-private.h"

// A finished context on 127.0.0.1:port, or NULL with errno.
iio_context *tcp_test_context(int port);
