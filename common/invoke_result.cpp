#include "common/invoke_result.h"

#include <boost/property_tree/json_parser.hpp>
#include <fmt/format.h>

#include <locale>
#include <sstream>

#include "common/common_log.h"
#include "common/init_order.h"
#include "common/json_util.h"

namespace pt = boost::property_tree;

const std::unordered_map<int, std::string> ApiErrorMessages QM_INIT_ERROR_TABLE = {
    {0, "success."},
    {-10001, "no such api."},
    {-10002, "argument is empty."},
    {-10003, "argument number not match."},
    {-10004, "invalid argument."},
    {-10005, "device has no such attribute."},
    {-10006, "device attribute is empty."},
    {-10007, "device has no such channel."},
    {-10008, "channel has no such attribute."},
    {-10009, "channel attribute is empty."},
    {-10010, "the task does not exist."},
    {-10011, "the task has been already started."},
    {-10012, "the task has been already stopped."},
    {-10013, "the task is running and cannot be destroyed, stop it first."},
    {-10014, "the task already exists."},
    {-10015, "the task did not specify any channel."},
    {-10016, "not all requested channels are available."},
    {-10017, "task has no such attribute."},
    {-10018, "the task is running, forbidden to set such attribute."},
    {-10019, "can not set this task attribute."},
    {-10020, "it is not a valid IPv4 address."},
    {-10021, "the device is not online."},
    {-10022, "the task name is invalid."},
    {-10023, "the task do not exists, or not be created by you."},
    {-10024, "the format of the specified channels is incorrect."},
    {-10025, "invalid data fill mode."},
    {-10026, "operation timeout."},
    {-10027, "the task has not been started yet, or one of the requested devices for the task is offline."},
    {-10028, "the buffer size is too small."},
    {-10029, "the task is busy, operation cannot be completed."},
    {-10030, "the request timed out."},
    {-10031, "the channel has been already used."},
    {-10032, "the operation is not supported"},
    {-10033, "samples were lost, the reader fell behind."},
};

invoke_result make_invoke_result(int code)
{
    const auto it = ApiErrorMessages.find(code);
    if (it == ApiErrorMessages.end())
        return {};
    return {code, it->second};
}

invoke_result make_invoke_result(ErrorCode code)
{
    return make_invoke_result(Code(code));
}

invoke_result make_exception_result(int code, const std::string& text)
{
    switch (code) {
    case -12001: return {code, "iiopp::error, " + text};
    case -12002: return {code, "zmq::error_t, " + text};
    case -12003: return {code, "std::exception, " + text};
    case -12004: return {code, "unknown exception, " + text};
    default: return {code, text};
    }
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
