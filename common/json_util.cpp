/*
 * Writes ptrees as JSON, replacing ill-formed UTF-8 only when the tree contains some, and reads
 * JSON only after checking its nesting depth. Write first walks the whole tree to check its UTF-8,
 * so a valid tree is written without being copied.
 */
#include "common/json_util.h"

#include <boost/property_tree/json_parser.hpp>

#include <sstream>

#include "common/string_util.h"

namespace pt = boost::property_tree;

namespace {

bool AllValidUtf8(const pt::ptree& tree)
{
    // Checks the node's own value first, then each key and child subtree, recursively.
    if (!IsValidUtf8(tree.data())) return false;
    for (const auto& [key, child] : tree)
        if (!IsValidUtf8(key) || !AllValidUtf8(child)) return false;
    return true;
}

pt::ptree WithValidUtf8(const pt::ptree& tree)
{
    pt::ptree out(ToValidUtf8(tree.data()));
    for (const auto& [key, child] : tree)
        out.push_back(std::make_pair(ToValidUtf8(key), WithValidUtf8(child)));
    return out;
}

// The writer passes bytes above 0x7F unchanged: texts from outside (names,
// paths, device replies) are made valid UTF-8 first, so every JSON text is.
void Write(std::ostream& os, const pt::ptree& tree, bool pretty)
{
    if (AllValidUtf8(tree))
        pt::write_json(os, tree, pretty);
    else
        pt::write_json(os, WithValidUtf8(tree), pretty);
}

}  // namespace

std::string WritePrettyJson(const pt::ptree& tree)
{
    std::ostringstream os;
    Write(os, tree, true);
    return os.str();
}

std::string WriteCompactJson(const pt::ptree& tree)
{
    std::ostringstream os;
    Write(os, tree, false);
    std::string s = os.str();
    // Any final newline the writer adds is dropped.
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

namespace {

bool DepthWithin(const std::string& text, int limit)
{
    // Counts open brackets outside strings. Inside a string, a backslash skips the next character,
    // so an escaped quote does not end the string; for example, {"a":"[["} reaches depth 1 only.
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
            if (++depth > limit) return false;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return true;
}

}  // namespace

pt::ptree ReadJson(const std::string& text)
{
    // Checked before parsing, so text nested deeper than kMaxJsonDepth never reaches the recursive
    // reader.
    if (!DepthWithin(text, kMaxJsonDepth)) throw pt::json_parser_error("nesting too deep", "", 0);
    std::istringstream is(text);
    pt::ptree tree;
    pt::read_json(is, tree);
    return tree;
}
