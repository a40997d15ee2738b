#include "common/contexts.h"

#include "common/init_order.h"

const std::shared_ptr<zmq::context_t> DeviceRequestContext QM_INIT_CONTEXTS = std::make_shared<zmq::context_t>();
// One I/O thread: a wake-up then sends every channel's block of a cycle
// together. Spread over several threads, each block cost a wake-up of its own
// and the threads contended for the pipes; the full rate was lower, not higher.
const std::shared_ptr<zmq::context_t> ChannelDataContext QM_INIT_CONTEXTS = std::make_shared<zmq::context_t>(1);
const std::shared_ptr<zmq::context_t> GlobalTaskContext QM_INIT_CONTEXTS = std::make_shared<zmq::context_t>();
