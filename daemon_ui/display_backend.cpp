// The window layer's back end for a display. None is built in yet: the
// daemon's window runs on the headless back end.
#include <memory>

#include "platform/ui/backend.h"

std::unique_ptr<win::Backend> MakeDisplayBackend()
{
    return nullptr;
}
