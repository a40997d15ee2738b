// Helpers of the network back-end tests: the simulated device on a private
// loopback address or port, and contexts opened on it.
#pragma once

#include "iio/iio-private.h"
#include "tools/simdev/simdev.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

struct ContextDeleter {
  void operator()(iio_context *ctx) const { iio_context_destroy(ctx); }
};
using ContextPtr = std::unique_ptr<iio_context, ContextDeleter>;

// Starts the device on a random 127.x.y.z address with the iiod port; the
// address, or empty when none could be bound.
inline std::string StartOnRandomLoopback(simdev::SimDevice &sim, uint16_t port = 30431) {
  std::mt19937 rng(std::random_device{}());
  for (int i = 0; i < 50; ++i) {
    std::string addr = "127." + std::to_string(1 + rng() % 254) + "." + std::to_string(rng() % 256) + "." +
                       std::to_string(1 + rng() % 254);
    if (sim.Start(addr, port) > 0)
      return addr;
  }
  return {};
}

inline ContextPtr OpenUri(const std::string &uri) { return ContextPtr(iio_create_context_from_uri(uri.c_str())); }
