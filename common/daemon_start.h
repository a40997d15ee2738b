#pragma once
// How the library tells the daemon that it started it: this variable, "1",
// in the daemon's environment. A daemon started so that finds another one
// running for its data folder ends without a trace: it asks for no window and
// writes no log. The daemon drops the variable from its environment.
inline constexpr char kStartedByLibraryVariable[] = "QMDAQ_STARTED_BY_LIBRARY";
