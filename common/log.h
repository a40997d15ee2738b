#pragma once
// The daemon's log file: one rotating file in the data folder,
// "QmDaqDaemon_%Y-%m-%d_%5N.log", lines "[%TimeStamp%] [%Severity%] : %Message%".
// Set up before main; every call writes one whole line, from any thread.
#include <fmt/format.h>

#include <string>

void InitLogging();

void LogDebug(const std::string& text);
void LogInfo(const std::string& text);
void LogError(const std::string& text);

// Formatting forms: LogInfo("device<{}>, opened", name).
template <class A0, class... A>
void LogDebug(fmt::format_string<A0, A...> f, A0&& a0, A&&... a)
{
    LogDebug(fmt::format(f, std::forward<A0>(a0), std::forward<A>(a)...));
}
template <class A0, class... A>
void LogInfo(fmt::format_string<A0, A...> f, A0&& a0, A&&... a)
{
    LogInfo(fmt::format(f, std::forward<A0>(a0), std::forward<A>(a)...));
}
template <class A0, class... A>
void LogError(fmt::format_string<A0, A...> f, A0&& a0, A&&... a)
{
    LogError(fmt::format(f, std::forward<A0>(a0), std::forward<A>(a)...));
}
