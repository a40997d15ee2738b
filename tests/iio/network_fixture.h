// Helpers of the network back-end tests: the simulated device on a private
// loopback address or port, and contexts opened on it.
#pragma once

#include "iio/iio-private.h"
#include "tools/testsupport/loopback_sim.h"
#include "tools/simdev/simdev.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

struct ContextDeleter {
  void operator()(iio_context *ctx) const { iio_context_destroy(ctx); }
};
using ContextPtr = std::unique_ptr<iio_context, ContextDeleter>;

// Starts the device on a random 127.x.y.z address with the iiod port; the
// address, or empty when none could be bound.
inline std::string StartOnIiodPort(simdev::SimDevice &sim) {
  qm_test::LoopbackDevice at = qm_test::StartOnRandomLoopback(sim, 30431);
  return at.port > 0 ? at.address : std::string();
}

inline ContextPtr OpenUri(const std::string &uri) {
  return ContextPtr(iio_create_context_from_uri(uri.c_str()));
}
