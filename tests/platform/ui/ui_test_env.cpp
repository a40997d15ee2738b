// Every window test runs with no display and the project's fonts only.
#include <cstdlib>

namespace {
struct UiTestEnvironment {
    UiTestEnvironment()
    {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        setenv("FONTCONFIG_FILE", QM_UI_FONTS_CONF, 1);
    }
} g_env;
}  // namespace
