#include "common/contexts.h"

#include "common/init_order.h"

const std::shared_ptr<zmq::context_t> DeviceRequestContext QM_INIT_CONTEXTS = std::make_shared<zmq::context_t>();
// Several I/O threads: the pushes of a task's channels to its client write
// side by side instead of taking turns on one thread.
const std::shared_ptr<zmq::context_t> ChannelDataContext QM_INIT_CONTEXTS = std::make_shared<zmq::context_t>(4);
const std::shared_ptr<zmq::context_t> GlobalTaskContext QM_INIT_CONTEXTS = std::make_shared<zmq::context_t>();
