// Where the sample road's blocks come from: the bench's own publisher in the
// capture's format, or a capture reading a simulated device.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sampleroad {

class Source {
public:
    virtual ~Source() = default;
    // Called once the collector runs.
    virtual void Start() = 0;
    // Produces (or waits for) capture cycle `cycle`; returns the cycle and
    // the steady-clock time in ns it left the source, or nothing when the
    // source has ended. Value 0 of channel c is c * mark + cycle.
    virtual std::optional<std::pair<std::uint64_t, std::int64_t>> Publish(std::uint64_t cycle, double mark) = 0;
    virtual void Stop() = 0;
};

std::unique_ptr<Source> MakeSource(const std::string& kind, const std::string& device,
                                   const std::vector<std::string>& channels, std::uint64_t block_values);

}  // namespace sampleroad
