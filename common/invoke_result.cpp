/*
 * Builds the code-to-text table from QM_ERROR_TABLE before main, and turns codes, exceptions and
 * result JSON into invoke_result values and back. The table is made at QM_INIT_ERROR_TABLE
 * priority and never destroyed; the functions here only read it through ApiErrorMessages.
 */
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
// Each entry becomes a {code, text} pair of the initializer list; the exception codes are not part
// of it.
#define QM_ERROR_TABLE_ENTRY(name, code, text) {code, text},
NeverDestroyed<std::unordered_map<int, std::string>> ApiErrorMessagesValue
    QM_INIT_ERROR_TABLE(std::initializer_list<std::pair<const int, std::string>>{QM_ERROR_TABLE(QM_ERROR_TABLE_ENTRY)});
#undef QM_ERROR_TABLE_ENTRY
}  // namespace
const std::unordered_map<int, std::string>& ApiErrorMessages = ApiErrorMessagesValue.value;

invoke_result make_invoke_result(int code)
{
    const auto it = ApiErrorMessages.find(code);
    // A code not in the table, such as -12001, gives the default result {Uncaught, "uncaught
    // error"}.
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
// Each exception entry expands to a case label that returns prefix + text; for example, -12002
// with "timeout" gives "zmq::error_t, timeout".
#define QM_EXCEPTION_PREFIX(name, value, prefix) \
    case value:                                  \
        return {code, prefix + text};
        QM_EXCEPTION_ERRORS(QM_EXCEPTION_PREFIX)
#undef QM_EXCEPTION_PREFIX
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
        // The classic locale keeps the digits plain, so -10001 is never written with grouping
        // separators.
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
        // get<int> parses the string value; a non-number throws ptree_bad_data, which is caught
        // below as std::exception.
        const int code = tree.get<int>("result_code");
        std::string message = tree.get<std::string>("result_msg");
        // The result is assigned only after both members are read, so any failure leaves the
        // default Uncaught result.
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
