/*
 * Chooses the back end once: GTK 3 when DISPLAY is set, non-empty and opens, otherwise headless on
 * the real clock, logging which one runs.
 */
#include "platform/ui/gtk/start.h"

#include <fmt/format.h>

#include <cstdlib>

#include "platform/ui/headless/headless.h"
#ifdef QM_UI_HAVE_GTK
#include "platform/ui/gtk/gtk_backend.h"
#endif

namespace win {

std::string StartWindowLayer(const std::function<void(const std::string&)>& log, const std::string& programName)
{
    std::string line;
#ifdef QM_UI_HAVE_GTK
    const char* display = std::getenv("DISPLAY");
    if (display && *display && gtk::Install(programName)) {
        if (log) log(fmt::format("window layer: GTK 3 back end on display {}", gtk::DisplayName()));
        return GetBackend().Name();
    }
    line = display && *display ? fmt::format("window layer: headless back end (display {} did not open)", display)
                               : "window layer: headless back end (no display)";
#else
    (void)programName;
    line = "window layer: headless back end (built without GTK 3)";
#endif
    // Reached only after GTK failed or was not built in; a failed gtk::Install leaves the layer
    // untouched, so nothing needs undoing before this.
    headless::Install({.virtualClock = false});
    if (log) log(line);
    return GetBackend().Name();
}

}  // namespace win
