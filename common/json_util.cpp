#include "common/json_util.h"

#include <boost/property_tree/json_parser.hpp>

#include <sstream>

namespace pt = boost::property_tree;

std::string WritePrettyJson(const pt::ptree& tree)
{
    std::ostringstream os;
    pt::write_json(os, tree, true);
    return os.str();
}

std::string WriteCompactJson(const pt::ptree& tree)
{
    std::ostringstream os;
    pt::write_json(os, tree, false);
    std::string s = os.str();
    if (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

namespace {

bool DepthWithin(const std::string& text, int limit)
{
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            if (++depth > limit)
                return false;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return true;
}

}  // namespace

pt::ptree ReadJson(const std::string& text)
{
    if (!DepthWithin(text, kMaxJsonDepth))
        throw pt::json_parser_error("nesting too deep", "", 0);
    std::istringstream is(text);
    pt::ptree tree;
    pt::read_json(is, tree);
    return tree;
}
