#pragma once
// The daemon's log file: one rotating file in the data folder,
// "QmDaqDaemon_%Y-%m-%d_%5N.log", lines "[%TimeStamp%] [%Severity%] : %Message%".
// Set up before main; every call writes one whole line, from any thread.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Rotated log files kept besides the one being written (10 MiB each at
// most); older ones are removed, also those of earlier runs.
inline constexpr std::size_t kLogFilesKept = 10;
// Texts from outside (requests, replies, their arguments) are logged up to
// this many bytes.
inline constexpr std::size_t kLogTextMaxBytes = 1024;
// A record's text, as written (escaped), is written whole up to this many
// bytes; a longer one keeps its first kLogRecordHeadBytes and its last
// kLogRecordTailBytes, with what was cut noted between them, so that no
// request can fill the log with a few long lines whatever a line quotes.
inline constexpr std::size_t kLogRecordMaxBytes = 4096;
inline constexpr std::size_t kLogRecordHeadBytes = 3072;
inline constexpr std::size_t kLogRecordTailBytes = 1024;

// Records of info and above are written; debug records only when asked for:
// the daemon's "--debug-log", or this variable set to "1" in its environment
// (read by InitLogging).
inline constexpr char kDebugLogVariable[] = "QMDAQ_DEBUG_LOG";

void InitLogging();
// Writes debug records too (on) or drops them (off), from now on.
void SetDebugLogging(bool on);
// The rotating file sink of InitLogging, in folder: a new file at
// rotation_size bytes and at midnight; keep rotated files are kept.
void AddLogFileSink(const std::string& folder, std::uintmax_t rotation_size, std::size_t keep);

// text when it is at most kLogTextMaxBytes long, else its start (cut at a
// character boundary) with the full length noted.
std::string LogText(const std::string& text);

// text cut to a record's length as above, never inside a character or an
// escape of EscapeLogText; the records are cut after they are escaped.
std::string LogRecordText(const std::string& text);

// text as written to the log: control characters, DEL, C1 controls and
// bytes that are not valid UTF-8 become escapes (\n, \t, \r, \xNN, \u0085);
// valid UTF-8 text stays as it is. Every record goes through it, then
// through LogRecordText.
std::string EscapeLogText(const std::string& text);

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
