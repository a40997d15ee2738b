#include "common/log.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/trivial.hpp>
#include <boost/log/utility/exception_handler.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/log/utility/setup/file.hpp>

#include <algorithm>
#include <cstdlib>
#include <ios>
#include <string_view>

#include "common/common_log.h"
#include "common/data_folder.h"
#include "common/init_order.h"
#include "common/string_util.h"

namespace logging = boost::log;
namespace keywords = boost::log::keywords;

namespace {

// Rotation at every local midnight. Unlike Boost's own time-point rule, which
// starts counting only at its second check, this one counts from the sink's
// creation, so the first records of a process are split at midnight too.
class MidnightRotation {
public:
    MidnightRotation() : day_(Today()) {}

    bool operator()() const
    {
        const auto today = Today();
        const bool passed = today > day_;
        day_ = today;
        return passed;
    }

private:
    static boost::gregorian::date Today() { return boost::posix_time::microsec_clock::local_time().date(); }

    mutable boost::gregorian::date day_;
};

}  // namespace

void AddLogFileSink(const std::string& folder, std::uintmax_t rotation_size, std::size_t keep)
{
    auto sink = logging::add_file_log(
        keywords::file_name = folder + "QmDaqDaemon" + "_%Y-%m-%d_%5N.log", keywords::rotation_size = rotation_size,
        keywords::time_based_rotation = MidnightRotation(),
        keywords::open_mode = std::ios_base::out | std::ios_base::app, keywords::auto_flush = true,
        keywords::format = "[%TimeStamp%] [%Severity%] : %Message%");
    // Rotated files stay in the folder, at most `keep` of them: the files
    // of earlier runs count too, and the counter goes on after theirs.
    auto backend = sink->locked_backend();
    backend->set_file_collector(logging::sinks::file::make_collector(
        keywords::target = folder.empty() ? std::string(".") : folder, keywords::max_files = keep));
    backend->scan_for_files();
}

void InitLogging()
{
    logging::add_common_attributes();
    // A refused data folder gets no log file: it would land in the current
    // directory. The program refuses to start and says why, once: no record
    // goes to Boost's console sink either.
    if (!GetDataFolder().empty())
        AddLogFileSink(GetDataFolder(), 10485760, kLogFilesKept);
    else
        logging::core::get()->set_logging_enabled(false);
    const char* debug = std::getenv(kDebugLogVariable);
    SetDebugLogging(debug != nullptr && std::string(debug) == "1");
    // A file that cannot be opened or written drops the record; logging never throws.
    logging::core::get()->set_exception_handler(logging::make_exception_suppressor());
    // The logger behind every record is made here, before any thread, not by
    // the first record: its lazy set-up is then never raced, and it outlives
    // every singleton made later, whose threads may log until they are
    // stopped by its destructor at exit.
    (void)logging::trivial::logger::get();
    SetCommonErrorLog(&LogError);
}

void SetDebugLogging(bool on)
{
    logging::core::get()->set_filter(logging::trivial::severity >=
                                     (on ? logging::trivial::debug : logging::trivial::info));
}

std::string LogText(const std::string& text)
{
    if (text.size() <= kLogTextMaxBytes) return text;
    std::size_t cut = kLogTextMaxBytes;
    // Not inside a UTF-8 sequence: back to the start of its character.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80 && kLogTextMaxBytes - cut < 3)
        --cut;
    return fmt::format("{}[... {} bytes in all]", text.substr(0, cut), text.size());
}

namespace {

// pos, or the start of the UTF-8 character it lies in.
std::size_t CharacterStart(const std::string& text, std::size_t pos)
{
    for (int back = 0; back < 3 && pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80; ++back)
        --pos;
    return pos;
}

// Bytes of the escape that EscapeLogText writes from the backslash at pos
// on (1 for a backslash of the text itself).
std::size_t EscapeLength(const std::string& text, std::size_t pos)
{
    if (pos + 1 >= text.size()) return 1;
    switch (text[pos + 1]) {
    case 'n':
    case 'r':
    case 't':
        return 2;
    case 'x':
        return 4;
    case 'u':
        return 6;
    default:
        return 1;
    }
}

// pos, or the start of the character or escape it lies in.
std::size_t CutPoint(const std::string& text, std::size_t pos)
{
    pos = CharacterStart(text, pos);
    constexpr std::size_t kLongestEscape = 6;
    for (std::size_t back = 1; back < kLongestEscape && back <= pos; ++back) {
        const std::size_t at = pos - back;
        if (text[at] != '\\') continue;
        if (at + EscapeLength(text, at) > pos) pos = at;
        break;
    }
    return pos;
}

}  // namespace

std::string LogRecordText(const std::string& text)
{
    if (text.size() <= kLogRecordMaxBytes) return text;
    const std::size_t head = CutPoint(text, kLogRecordHeadBytes);
    const std::size_t tail = CutPoint(text, text.size() - kLogRecordTailBytes);
    return fmt::format("{}[... {} of {} bytes cut ...]{}", text.substr(0, head), tail - head, text.size(),
                       text.substr(tail));
}

namespace {

// Walks text as EscapeLogText writes it: emit(piece) for each character
// kept or escape written, in order.
template <class Emit>
void WalkEscaped(std::string_view text, Emit&& emit)
{
    char escape[8];
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x20 && b < 0x7F) {
            // A run of printable characters at once.
            std::size_t j = i + 1;
            while (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x20 &&
                   static_cast<unsigned char>(text[j]) < 0x7F)
                ++j;
            emit(text.substr(i, j - i));
            i = j;
        } else if (b == '\n') {
            emit("\\n");
            ++i;
        } else if (b == '\r') {
            emit("\\r");
            ++i;
        } else if (b == '\t') {
            emit("\\t");
            ++i;
        } else if (const std::size_t n = b >= 0x80 ? Utf8SequenceLength(text, i) : 0; n > 0) {
            // C1 controls (U+0080..U+009F) are valid but not printable.
            if (n == 2 && b == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
                const auto end =
                    fmt::format_to_n(escape, sizeof escape, "\\u{:04X}", static_cast<unsigned char>(text[i + 1]));
                emit(std::string_view(escape, end.size));
            } else {
                emit(text.substr(i, n));
            }
            i += n;
        } else {
            const auto end = fmt::format_to_n(escape, sizeof escape, "\\x{:02X}", b);
            emit(std::string_view(escape, end.size));
            ++i;
        }
    }
}

std::string Escaped(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 16);
    WalkEscaped(text, [&](std::string_view piece) { out += piece; });
    return out;
}

// text escaped and cut to a record. Only the parts that can be kept are
// escaped (an escape is never shorter than what it stands for); the length
// of the whole is counted.
std::string LogRecord(const std::string& text)
{
    if (text.size() <= kLogRecordMaxBytes) return LogRecordText(EscapeLogText(text));
    const std::size_t head_end = CharacterStart(text, kLogRecordHeadBytes);
    const std::size_t tail_start = CharacterStart(text, text.size() - kLogRecordTailBytes);
    std::string head = Escaped(std::string_view(text).substr(0, head_end));
    std::string tail = Escaped(std::string_view(text).substr(tail_start));
    head.resize(CutPoint(head, std::min(head.size(), kLogRecordHeadBytes)));
    tail.erase(0, CutPoint(tail, tail.size() - std::min(tail.size(), kLogRecordTailBytes)));
    std::size_t total = 0;
    WalkEscaped(text, [&](std::string_view piece) { total += piece.size(); });
    return fmt::format("{}[... {} of {} bytes cut ...]{}", head, total - head.size() - tail.size(), total, tail);
}

}  // namespace

std::string EscapeLogText(const std::string& text)
{
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x20 && b < 0x7F;
    });
    if (plain) return text;
    return Escaped(text);
}

void LogDebug(const std::string& text)
{
    BOOST_LOG_TRIVIAL(debug) << LogRecord(text);
}

void LogInfo(const std::string& text)
{
    BOOST_LOG_TRIVIAL(info) << LogRecord(text);
}

void LogError(const std::string& text)
{
    BOOST_LOG_TRIVIAL(error) << LogRecord(text);
}

namespace {
struct LoggingSetUp {
    LoggingSetUp() { InitLogging(); }
};
const LoggingSetUp g_logging QM_INIT_LOGGING;
}  // namespace
