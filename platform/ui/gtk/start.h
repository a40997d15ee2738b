#pragma once
// Starts the window layer on the calling thread: on the desktop's display
// with the GTK 3 back end when one opens, with no display (headless, real
// clock) otherwise. One line through `log` says which back end runs.
#include <functional>
#include <string>

namespace win {

// Answers the back end's name: "gtk" or "headless". `programName` names the
// program to the desktop (its windows' class) when it has a display.
std::string StartWindowLayer(const std::function<void(const std::string&)>& log, const std::string& programName = {});

}  // namespace win
