// Formatting and locale-free number parsing.
#include "iio/iio-private.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>

// vsnprintf with its errors folded in: -1 for an output error, -ERANGE when the text didn't fit,
// otherwise its length. With size 4, "abcd" gives -ERANGE and leaves "abc"; size 0 only measures.
int iio_snprintf(char *dst, size_t size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int ret = vsnprintf(dst, size, fmt, ap);
  va_end(ap);
  if (ret < 0)
    return -1;
  if (size != 0 && static_cast<size_t>(ret) >= size)
    return -ERANGE;
  return ret;
}

namespace {

// The C locale's whitespace set, independent of the current locale.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

int digit_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z')
    return c - 'A' + 10;
  // Above any base up to 36, so it ends every digit loop.
  return 99;
}

} // namespace

// Parses an integer in [begin, end) like strtoll, but without locale or errno: 0 on success,
// -EINVAL for no digits or a value outside long long. out and stop are written only on success.
int iio_parse_ll(const char *begin, const char *end, int base, long long *out, const char **stop) {
  const char *p = begin;
  while (p < end && is_blank(*p))
    ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  // "0x" is taken only when a hex digit follows it: in base 16, "0xg" reads as 0 and stops at the
  // "x". Otherwise base 0 picks octal for a leading 0, else decimal.
  if (base == 0 || base == 16) {
    if (end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && end - p >= 3 &&
        digit_value(p[2]) < 16) {
      p += 2;
      base = 16;
    } else if (base == 0) {
      base = (p < end && *p == '0') ? 8 : 10;
    }
  }
  unsigned long long magnitude = 0;
  const char *digits = p;
  while (p < end && digit_value(*p) < base) {
    unsigned long long d = static_cast<unsigned long long>(digit_value(*p));
    // Rejects the digit that would push magnitude * base + d past ULLONG_MAX.
    if (magnitude > (ULLONG_MAX - d) / static_cast<unsigned>(base))
      return -EINVAL; // overflow
    magnitude = magnitude * static_cast<unsigned>(base) + d;
    ++p;
  }
  if (p == digits)
    return -EINVAL;
  long long value;
  if (negative) {
    // One more than LLONG_MAX is allowed for a negative value, so "-9223372036854775808" gives
    // LLONG_MIN.
    if (magnitude > static_cast<unsigned long long>(LLONG_MAX) + 1ull)
      return -EINVAL;
    value = magnitude == static_cast<unsigned long long>(LLONG_MAX) + 1ull
                ? LLONG_MIN
                : -static_cast<long long>(magnitude);
  } else {
    if (magnitude > static_cast<unsigned long long>(LLONG_MAX))
      return -EINVAL;
    value = static_cast<long long>(magnitude);
  }
  *out = value;
  if (stop)
    *stop = p;
  return 0;
}

int iio_parse_double(const char *begin, const char *end, double *out, const char **stop) {
  const char *p = begin;
  while (p < end && is_blank(*p))
    ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  // from_chars takes no sign of its own after ours, nor a second one.
  if (p < end && (*p == '+' || *p == '-'))
    return -EINVAL;
  double value = 0;
  const char *ptr = p;
  std::errc ec{};
  if (end - p >= 3 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
      (digit_value(p[2]) < 16 || (p[2] == '.' && end - p >= 4 && digit_value(p[3]) < 16))) {
    // Hexadecimal, as strtod reads it: digits after "0x", a binary exponent.
    auto r = std::from_chars(p + 2, end, value, std::chars_format::hex);
    ptr = r.ptr;
    ec = r.ec;
    if (ptr == p + 2)
      return -EINVAL;
  } else {
    // "0x" without hexadecimal digits reads as 0, the "x" left over.
    auto r = std::from_chars(p, end, value, std::chars_format::general);
    ptr = r.ptr;
    ec = r.ec;
  }
  // Out-of-range values reported by from_chars are rejected, not clamped.
  if (ec != std::errc() || ptr == p)
    return -EINVAL;
  *out = negative ? -value : value;
  if (stop)
    *stop = ptr;
  return 0;
}

std::string iio_format_double_fixed(double value) {
  // Room for the longest fixed form: DBL_MAX has 309 integer digits, plus sign, point and six
  // decimals.
  char buf[400];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed, 6);
  if (ec != std::errc())
    return "nan";
  return std::string(buf, ptr);
}

std::string iio_format_double_shortest(double value) {
  char buf[64];
  // The shortest text that reads back as the same double.
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof(buf), value);
  if (ec != std::errc())
    return "nan";
  return std::string(buf, ptr);
}
