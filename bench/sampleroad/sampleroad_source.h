// Where the sample road's blocks come from: the bench's own publisher in the
// capture's format, or a capture reading a simulated device.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/contexts.h"

namespace qm_capture {
class ChannelDataBus;
}

namespace sampleroad {

class Source {
public:
    virtual ~Source() = default;
    // Called once the collector runs.
    virtual void Start() = 0;
    // Produces blocks until `cycles` blocks went out (cycles > 0) or
    // `seconds` passed, at `rate` blocks a second when rate > 0 (the
    // synthetic source; the simulated device paces itself or runs free),
    // then stops. Returns when each block left the source: block number ->
    // steady-clock ns. Value 0 of channel c of block k is c * mark + k (the
    // synthetic source; the simulated device sends its ramp).
    virtual std::map<std::uint64_t, std::int64_t> Run(std::uint64_t cycles, double seconds, double rate,
                                                      double mark) = 0;
};

// The bench's ZeroMQ contexts, made at first use: its sources, collector and
// raw sockets share them.
const DaemonContexts& Contexts();

// kind: "synthetic", "simdev" (free run) or "simdev-paced"; it publishes on
// bus, which outlives it.
std::unique_ptr<Source> MakeSource(qm_capture::ChannelDataBus& bus, const std::string& kind, const std::string& device,
                                   const std::vector<std::string>& channels, std::uint64_t block_values);

}  // namespace sampleroad
