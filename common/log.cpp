#include "common/log.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/trivial.hpp>
#include <boost/log/utility/exception_handler.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/log/utility/setup/file.hpp>

#include <ios>

#include "common/common_log.h"
#include "common/data_folder.h"
#include "common/init_order.h"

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
    // directory. The program refuses to start and says why.
    if (!GetDataFolder().empty()) AddLogFileSink(GetDataFolder(), 10485760, kLogFilesKept);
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

void LogDebug(const std::string& text)
{
    BOOST_LOG_TRIVIAL(debug) << text;
}

void LogInfo(const std::string& text)
{
    BOOST_LOG_TRIVIAL(info) << text;
}

void LogError(const std::string& text)
{
    BOOST_LOG_TRIVIAL(error) << text;
}

namespace {
struct LoggingSetUp {
    LoggingSetUp() { InitLogging(); }
};
const LoggingSetUp g_logging QM_INIT_LOGGING;
}  // namespace
