#include "common/contexts.h"

#include "common/init_order.h"

const std::shared_ptr<zmq::context_t> DeviceRequestContext QM_INIT_CONTEXTS = std::make_shared<zmq::context_t>();
const std::shared_ptr<zmq::context_t> ChannelDataContext QM_INIT_CONTEXTS = std::make_shared<zmq::context_t>();
const std::shared_ptr<zmq::context_t> GlobalTaskContext QM_INIT_CONTEXTS = std::make_shared<zmq::context_t>();
