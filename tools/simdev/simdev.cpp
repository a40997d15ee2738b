// SimDevice's state and inspection interface: construction, live attribute
// values, faults, expected samples, output capture and statistics. Serving
// connections is in session.cpp, the commands in protocol.cpp.
#include "tools/simdev/simdev.h"

#include <thread>

#include <fmt/format.h>

#include "internal.h"

namespace simdev {

using detail::Clock;

// Holds the simulated device's state in Impl and gives tests access to it. The constructor stores
// the configuration, builds the context description once, and sizes the per-device owners list
// (all null) and trigger list. Devices whose name contains "_adc" get adc_trigger. The attribute,
// fault, output, statistics and log accessors take Impl's mutex and return copies, while
// ExpectedRaw, ExpectedValue and Din1High compute from the configuration without locking.
SimDevice::SimDevice(SimDeviceConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->cfg = std::move(config);
  impl_->xml = MakeXml(impl_->cfg);
  impl_->owners.assign(impl_->cfg.devices.size(), nullptr);
  impl_->triggers.resize(impl_->cfg.devices.size());
  for (size_t d = 0; d < impl_->cfg.devices.size(); ++d) {
    if (impl_->cfg.devices[d].name.find("_adc") != std::string::npos) {
      impl_->triggers[d] = impl_->cfg.adc_trigger;
    }
  }
}

// Stopping here joins the serving threads before Impl is destroyed.
SimDevice::~SimDevice() { Stop(); }

const SimDeviceConfig &SimDevice::config() const { return impl_->cfg; }
std::string SimDevice::IdLine() const { return impl_->cfg.model + "-" + impl_->cfg.machine_id; }

// Returns nullopt for an unknown device or attribute. Otherwise the value is copied out while the
// lock is held.
std::optional<std::string> SimDevice::Attr(std::string_view device, std::string_view attr) const {
  std::lock_guard lk(impl_->mu);
  int d = impl_->FindDevice(device);
  if (d < 0)
    return std::nullopt;
  AttrSpec *a = Impl::FindIn(impl_->cfg.devices[d].attrs, attr);
  if (!a)
    return std::nullopt;
  return a->value;
}

// Stores the value as given, without consulting read_only, allowed or read_error. It returns false
// only when the device or attribute is missing.
bool SimDevice::SetAttr(std::string_view device, std::string_view attr, std::string value) {
  std::lock_guard lk(impl_->mu);
  int d = impl_->FindDevice(device);
  if (d < 0)
    return false;
  AttrSpec *a = Impl::FindIn(impl_->cfg.devices[d].attrs, attr);
  if (!a)
    return false;
  a->value = std::move(value);
  return true;
}

std::optional<std::string> SimDevice::ChannelAttr(std::string_view device, std::string_view channel,
                                                  std::string_view attr) const {
  std::lock_guard lk(impl_->mu);
  int d = impl_->FindDevice(device);
  if (d < 0)
    return std::nullopt;
  // A missing channel leaves the attribute pointer null, so it reports nullopt just like a missing
  // attribute.
  ChannelSpec *c = impl_->FindChannelAny(impl_->cfg.devices[d], channel);
  AttrSpec *a = c ? Impl::FindIn(c->attrs, attr) : nullptr;
  if (!a)
    return std::nullopt;
  return a->value;
}

bool SimDevice::SetChannelAttr(std::string_view device, std::string_view channel,
                               std::string_view attr, std::string value) {
  std::lock_guard lk(impl_->mu);
  int d = impl_->FindDevice(device);
  if (d < 0)
    return false;
  ChannelSpec *c = impl_->FindChannelAny(impl_->cfg.devices[d], channel);
  AttrSpec *a = c ? Impl::FindIn(c->attrs, attr) : nullptr;
  if (!a)
    return false;
  a->value = std::move(value);
  return true;
}

// The faults are copied under the lock, and the lock is released before WakeAll so that woken
// threads can take it to read the new faults.
void SimDevice::SetFaults(const Faults &faults) {
  {
    std::lock_guard lk(impl_->mu);
    impl_->faults = faults;
  }
  impl_->WakeAll();
}

Faults SimDevice::faults() const {
  std::lock_guard lk(impl_->mu);
  return impl_->faults;
}

// An unknown channel gives 0, which cannot be told apart from a real sample value of 0.
uint64_t SimDevice::ExpectedRaw(std::string_view channel, uint64_t i) const {
  auto [dev, n] = impl_->FindInput(channel);
  if (!dev)
    return 0;
  return detail::RawSample(impl_->cfg, *dev, n, i);
}

int64_t SimDevice::ExpectedValue(std::string_view channel, uint64_t i) const {
  auto [dev, n] = impl_->FindInput(channel);
  if (!dev)
    return 0;
  return detail::SignificantValue(impl_->cfg, *dev, n, i);
}

bool SimDevice::Din1High(uint64_t i) const { return detail::Din1HighAt(impl_->cfg, i); }

// Returns a copy, and an unknown channel gives an empty list.
std::vector<int64_t> SimDevice::OutputSamples(std::string_view channel) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->output.find(channel);
  if (it == impl_->output.end())
    return {};
  return it->second;
}

std::vector<OutputPush> SimDevice::OutputPushes() const {
  std::lock_guard lk(impl_->mu);
  return impl_->pushes;
}

void SimDevice::ClearOutput() {
  std::lock_guard lk(impl_->mu);
  impl_->output.clear();
  impl_->pushes.clear();
}

// Each channel becomes one line: its name and a colon, then each value preceded by a space.
std::string SimDevice::DumpOutput() const {
  std::lock_guard lk(impl_->mu);
  std::string out;
  for (const auto &[channel, values] : impl_->output) {
    out += channel + ":";
    for (int64_t v : values)
      out += fmt::format(" {}", v);
    out += "\n";
  }
  return out;
}

Stats SimDevice::stats() const {
  std::lock_guard lk(impl_->mu);
  return impl_->st;
}

std::vector<std::string> SimDevice::CommandLog() const {
  std::lock_guard lk(impl_->mu);
  return impl_->log;
}

uint64_t SimDevice::CommandCount(std::string_view keyword) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->counts.find(keyword);
  return it == impl_->counts.end() ? 0 : it->second;
}

// pred is tried before the deadline, so a condition that is already true succeeds even with a zero
// timeout. pred runs on the caller's thread without the lock, so it may call the locking getters.
bool SimDevice::WaitFor(const std::function<bool()> &pred, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() >= until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

} // namespace simdev
