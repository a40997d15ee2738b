/*
 * Keeps the registered lookup, the default lookup and the drop-key setter as function-local
 * statics behind one mutex, and turns a device name into a "<model>,<id>" key that it hands to the
 * setter.
 */
#include "TaskManager/capture/DeviceDropHook.h"

#include <cerrno>
#include <mutex>
#include <utility>


namespace qm_capture {

namespace {

std::mutex& HookMutex() {
    static std::mutex m;
    return m;
}
ModelAndIdLookup& Lookup() {
    static ModelAndIdLookup f;
    return f;
}
ModelAndIdLookup& DefaultLookup() {
    static ModelAndIdLookup f;
    return f;
}
DropOnceKeySetter& Setter() {
    static DropOnceKeySetter f;
    return f;
}

}  // namespace

void SetModelAndIdLookup(ModelAndIdLookup lookup) {
    std::lock_guard lock(HookMutex());
    Lookup() = std::move(lookup);
}

void SetDefaultModelAndIdLookup(ModelAndIdLookup lookup) {
    std::lock_guard lock(HookMutex());
    DefaultLookup() = std::move(lookup);
}

void SetDropOnceKeySetter(DropOnceKeySetter setter) {
    std::lock_guard lock(HookMutex());
    Setter() = std::move(setter);
}

bool IsConnectionLoss(int code) {
    return code == ECONNRESET || code == EPIPE || code == ECONNABORTED || code == ENOTCONN || code == ETIMEDOUT;
}

bool RequestDeviceReopen(const std::string& name) {
    ModelAndIdLookup lookup;
    DropOnceKeySetter setter;
    {
        std::lock_guard lock(HookMutex());
        // Copies are taken under the lock and called after it is released, so a callback may
        // itself register hooks without deadlocking. A lookup set by SetModelAndIdLookup takes
        // precedence over the default.
        lookup = Lookup() ? Lookup() : DefaultLookup();
        setter = Setter();
    }
    if (!setter) return false;
    std::string model, id;
    if (!lookup || !lookup(name, model, id)) return false;
    setter(model + "," + id);
    return true;
}

}  // namespace qm_capture
