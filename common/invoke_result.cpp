#include "common/invoke_result.h"

#include <boost/property_tree/json_parser.hpp>
#include <fmt/format.h>

#include <locale>
#include <sstream>

#include "common/common_log.h"
#include "common/init_order.h"
#include "common/json_util.h"

namespace pt = boost::property_tree;

namespace {
NeverDestroyed<std::unordered_map<int, std::string>> ApiErrorMessagesValue
    QM_INIT_ERROR_TABLE(std::initializer_list<std::pair<const int, std::string>>{
        {0, "success."},
        {Code(ErrorCode::NoSuchApi), "no such api."},
        {Code(ErrorCode::ArgumentEmpty), "argument is empty."},
        {Code(ErrorCode::ArgumentCountMismatch), "argument number not match."},
        {Code(ErrorCode::InvalidArgument), "invalid argument."},
        {Code(ErrorCode::NoSuchDeviceAttribute), "device has no such attribute."},
        {Code(ErrorCode::DeviceAttributeEmpty), "device attribute is empty."},
        {Code(ErrorCode::NoSuchChannel), "device has no such channel."},
        {Code(ErrorCode::NoSuchChannelAttribute), "channel has no such attribute."},
        {Code(ErrorCode::ChannelAttributeEmpty), "channel attribute is empty."},
        {Code(ErrorCode::TaskNotFound), "the task does not exist."},
        {Code(ErrorCode::TaskAlreadyStarted), "the task has been already started."},
        {Code(ErrorCode::TaskAlreadyStopped), "the task has been already stopped."},
        {Code(ErrorCode::TaskRunningCannotDestroy), "the task is running and cannot be destroyed, stop it first."},
        {Code(ErrorCode::TaskExists), "the task already exists."},
        {Code(ErrorCode::TaskHasNoChannel), "the task did not specify any channel."},
        {Code(ErrorCode::ChannelsUnavailable), "not all requested channels are available."},
        {Code(ErrorCode::NoSuchTaskAttribute), "task has no such attribute."},
        {Code(ErrorCode::TaskRunningAttributeLocked), "the task is running, forbidden to set such attribute."},
        {Code(ErrorCode::TaskAttributeNotSettable), "can not set this task attribute."},
        {Code(ErrorCode::InvalidIpv4Address), "it is not a valid IPv4 address."},
        {Code(ErrorCode::DeviceOffline), "the device is not online."},
        {Code(ErrorCode::InvalidTaskName), "the task name is invalid."},
        {Code(ErrorCode::TaskNotOwned), "the task do not exists, or not be created by you."},
        {Code(ErrorCode::InvalidChannelFormat), "the format of the specified channels is incorrect."},
        {Code(ErrorCode::InvalidFillMode), "invalid data fill mode."},
        {Code(ErrorCode::OperationTimeout), "operation timeout."},
        {Code(ErrorCode::TaskNotStarted),
         "the task has not been started yet, or one of the requested devices for the task is offline."},
        {Code(ErrorCode::BufferTooSmall), "the buffer size is too small."},
        {Code(ErrorCode::TaskBusy), "the task is busy, operation cannot be completed."},
        {Code(ErrorCode::RequestTimeout), "the request timed out."},
        {Code(ErrorCode::ChannelInUse), "the channel has been already used."},
        {Code(ErrorCode::NotSupported), "the operation is not supported"},
        {Code(ErrorCode::SamplesLost), "samples were lost: the reader fell behind."},
        {Code(ErrorCode::DaemonNotStarted), "the daemon could not be started."},
        {Code(ErrorCode::DaemonEnded), "the daemon ended before it answered."},
    });
}  // namespace
const std::unordered_map<int, std::string>& ApiErrorMessages = ApiErrorMessagesValue.value;

invoke_result make_invoke_result(int code)
{
    const auto it = ApiErrorMessages.find(code);
    if (it == ApiErrorMessages.end()) return {};
    return {code, it->second};
}

invoke_result make_invoke_result(ErrorCode code)
{
    return make_invoke_result(Code(code));
}

invoke_result make_exception_result(int code, const std::string& text)
{
    switch (code) {
    case Code(ErrorCode::IioError):
        return {code, "iiopp::error, " + text};
    case Code(ErrorCode::ZmqError):
        return {code, "zmq::error_t, " + text};
    case Code(ErrorCode::StdException):
        return {code, "std::exception, " + text};
    case Code(ErrorCode::UnknownException):
        return {code, "unknown exception, " + text};
    default:
        return {code, text};
    }
}

invoke_result make_exception_result(ErrorCode code, const std::string& text)
{
    return make_exception_result(Code(code), text);
}

std::string to_json_format_string(const invoke_result& result)
{
    constexpr const char* fn = "to_json_format_string";
    try {
        std::ostringstream code;
        code.imbue(std::locale::classic());
        code << result.code;
        pt::ptree tree;
        tree.put("result_code", code.str());
        tree.put("result_msg", result.message);
        return WritePrettyJson(tree);
    } catch (const pt::json_parser_error& e) {
        CommonLogError(fmt::format("{}, boost::property_tree::json_parser_error, msg = \"{}\"", fn, e.what()));
    } catch (const std::exception& e) {
        CommonLogError(fmt::format("{}, std::exception, msg = \"{}\"", fn, e.what()));
    } catch (...) {
        CommonLogError(fmt::format("{}, unknown exception, msg = \"{}\"", fn, "unknown exception"));
    }
    return {};
}

invoke_result from_json_format_string(const std::string& text)
{
    constexpr const char* fn = "from_json_format_string";
    invoke_result result;
    try {
        const pt::ptree tree = ReadJson(text);
        const int code = tree.get<int>("result_code");
        std::string message = tree.get<std::string>("result_msg");
        result = {code, std::move(message)};
    } catch (const pt::json_parser_error& e) {
        CommonLogError(fmt::format("{}, boost::property_tree::json_parser_error, msg = \"{}\"", fn, e.what()));
    } catch (const std::exception& e) {
        CommonLogError(fmt::format("{}, std::exception, msg = \"{}\"", fn, e.what()));
    } catch (...) {
        CommonLogError(fmt::format("{}, unknown exception", fn));
    }
    return result;
}
