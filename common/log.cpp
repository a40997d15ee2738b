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

void InitLogging()
{
    logging::add_common_attributes();
    logging::add_file_log(
        keywords::file_name = GetDataFolder() + "QmDaqDaemon" + "_%Y-%m-%d_%5N.log",
        keywords::rotation_size = 10485760,
        keywords::time_based_rotation = MidnightRotation(),
        keywords::open_mode = std::ios_base::out | std::ios_base::app,
        keywords::auto_flush = true,
        keywords::format = "[%TimeStamp%] [%Severity%] : %Message%");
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
