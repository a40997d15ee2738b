// A simulated device on a loopback address of its own.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "tools/simdev/simdev.h"

namespace qm_test {

struct LoopbackDevice {
    std::string address;  // 127.x.y.z
    int port = 0;         // <= 0: the device could not be started
    std::string name;     // the name manager's name; "" when it has none
    std::string uri;      // "ip:<address>:<port>"
    std::string key;      // "<model>,<machine id>,ip,<address>:<port>", what QmDaqDevice is made of
};

// Starts sim on a random 127.x.y.z address at port (0: an ephemeral one).
inline LoopbackDevice StartOnRandomLoopback(simdev::SimDevice& sim, std::uint16_t port = 0)
{
    LoopbackDevice out;
    std::mt19937 rng(std::random_device{}());
    for (int i = 0; i < 50 && out.port <= 0; ++i) {
        out.address = "127." + std::to_string(1 + rng() % 254) + "." + std::to_string(rng() % 256) + "." +
                      std::to_string(1 + rng() % 254);
        out.port = sim.Start(out.address, port);
    }
    if (out.port <= 0) return out;
    const std::string at = out.address + ":" + std::to_string(out.port);
    out.uri = "ip:" + at;
    out.key = sim.config().model + "," + sim.config().machine_id + ",ip," + at;
    return out;
}

}  // namespace qm_test
