#pragma once
// Narrow (UTF-8) <-> wide text. Both give "" for an empty input, for text that
// does not convert, and for a result longer than kMaxConvertUnits units.
// The result ends at the first NUL character of the converted text.
#include <cstddef>
#include <string>
#include <string_view>

inline constexpr std::size_t kMaxConvertUnits = 4095;

std::wstring AcpToWide(std::string_view text);
std::string WideToAcp(std::wstring_view text);
