#include "common/string_util.h"

std::vector<std::string> Split(std::string_view text, std::string_view delimiters)
{
    std::vector<std::string> out;
    if (text.empty())
        return out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t pos = text.find_first_of(delimiters, start);
        if (pos == std::string_view::npos) {
            out.emplace_back(text.substr(start));
            return out;
        }
        out.emplace_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

std::unordered_set<std::string> SplitToSet(std::string_view text, std::string_view delimiters)
{
    return SplitTo<std::unordered_set<std::string>>(text, delimiters);
}
