#pragma once
// Error lines of the code shared with the library. The library installs
// nothing and stays silent; the daemon's log installs LogError here.
#include <string>

using CommonErrorLogFn = void (*)(const std::string& text);

void SetCommonErrorLog(CommonErrorLogFn fn);
void CommonLogError(const std::string& text);
