// How a capture that lost its device connection asks for the device to be
// closed and opened again. The device-name table supplies the model and id of
// a device name; the device manager takes "<model>,<id>" as its DropOnceKey.
// The device manager registers its setter here; without one a reopen request
// does nothing. The device-name table registers itself as the default lookup.
#pragma once

#include <functional>
#include <string>

namespace qm_capture {

// name -> (model, id); false when the name is unknown.
using ModelAndIdLookup = std::function<bool(const std::string& name, std::string& model, std::string& id)>;
// Receives "<model>,<id>".
using DropOnceKeySetter = std::function<void(const std::string& key)>;

void SetModelAndIdLookup(ModelAndIdLookup lookup);
// Used while no lookup is set.
void SetDefaultModelAndIdLookup(ModelAndIdLookup lookup);
void SetDropOnceKeySetter(DropOnceKeySetter setter);

// Error numbers that mean the device's connection is gone (reset, closed,
// broken by a time-out): the device must be closed and opened again.
bool IsConnectionLoss(int code);

// Sets the drop key of the named device; false when the name is unknown or
// no setter is registered. Safe from any thread.
bool RequestDeviceReopen(const std::string& name);

}  // namespace qm_capture
