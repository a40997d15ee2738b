/*
 * Holds one installable error sink as an atomic function pointer; with none installed, errors are
 * dropped.
 */
#include "common/common_log.h"

#include <atomic>

namespace {
std::atomic<CommonErrorLogFn> g_error_log{nullptr};
}

void SetCommonErrorLog(CommonErrorLogFn fn)
{
    g_error_log.store(fn);
}

void CommonLogError(const std::string& text)
{
    if (auto fn = g_error_log.load()) fn(text);
}
