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
#include <ios>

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
    logging::core::get()->set_filter(logging::trivial::severity >= logging::trivial::debug);
    // A file that cannot be opened or written drops the record; logging never throws.
    logging::core::get()->set_exception_handler(logging::make_exception_suppressor());
    // The logger behind every record is made here, before any thread, not by
    // the first record: its lazy set-up is then never raced, and it outlives
    // every singleton made later, whose threads may log until they are
    // stopped by its destructor at exit.
    (void)logging::trivial::logger::get();
    SetCommonErrorLog(&LogError);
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

}  // namespace

std::string LogRecordText(const std::string& text)
{
    if (text.size() <= kLogRecordMaxBytes) return text;
    const std::size_t head = CharacterStart(text, kLogRecordHeadBytes);
    const std::size_t tail = CharacterStart(text, text.size() - kLogRecordTailBytes);
    return fmt::format("{}[... {} of {} bytes cut ...]{}", text.substr(0, head), tail - head, text.size(),
                       text.substr(tail));
}

std::string EscapeLogText(const std::string& text)
{
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x20 && b < 0x7F;
    });
    if (plain) return text;
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x20 && b < 0x7F) {
            out += text[i++];
        } else if (b == '\n') {
            out += "\\n";
            ++i;
        } else if (b == '\r') {
            out += "\\r";
            ++i;
        } else if (b == '\t') {
            out += "\\t";
            ++i;
        } else if (const std::size_t n = b >= 0x80 ? Utf8SequenceLength(text, i) : 0; n > 0) {
            // C1 controls (U+0080..U+009F) are valid but not printable.
            if (n == 2 && b == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0)
                out += fmt::format("\\u{:04X}", static_cast<unsigned char>(text[i + 1]));
            else
                out.append(text, i, n);
            i += n;
        } else {
            out += fmt::format("\\x{:02X}", b);
            ++i;
        }
    }
    return out;
}

void LogDebug(const std::string& text)
{
    BOOST_LOG_TRIVIAL(debug) << EscapeLogText(LogRecordText(text));
}

void LogInfo(const std::string& text)
{
    BOOST_LOG_TRIVIAL(info) << EscapeLogText(LogRecordText(text));
}

void LogError(const std::string& text)
{
    BOOST_LOG_TRIVIAL(error) << EscapeLogText(LogRecordText(text));
}

namespace {
struct LoggingSetUp {
    LoggingSetUp() { InitLogging(); }
};
const LoggingSetUp g_logging QM_INIT_LOGGING;
}  // namespace
