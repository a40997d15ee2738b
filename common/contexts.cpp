#include "common/contexts.h"

// One I/O thread for the data path: a wake-up then sends every channel's
// block of a cycle together. Spread over several threads, each block cost a
// wake-up of its own and the threads contended for the pipes; the full rate
// was lower, not higher.
DaemonContexts::DaemonContexts()
    : device_requests(std::make_shared<zmq::context_t>()),
      channel_data(std::make_shared<zmq::context_t>(1)),
      task_events(std::make_shared<zmq::context_t>())
{
}
