// Scan front end: option text, dispatch to the back ends, sort and merge.
#include "iio/iio-private.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace {

constexpr size_t max_options = 4096;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Records without a uri go last; then by uri, then by description.
bool info_less(const std::unique_ptr<iio_context_info> &a,
               const std::unique_ptr<iio_context_info> &b) {
  // When either uri is missing, a sorts first only if it has a uri and b has none. Two records
  // without a uri compare equivalent, so stable_sort keeps their scan order.
  if (!a->uri || !b->uri)
    return a->uri && !b->uri;
  if (int c = a->uri->compare(*b->uri))
    return c < 0;
  // A missing description orders like an empty one, e.g. uri "a" with no description sorts before
  // uri "a" with description "x".
  const std::string empty;
  return (a->description ? *a->description : empty) < (b->description ? *b->description : empty);
}

bool info_equal(const iio_context_info &a, const iio_context_info &b) {
  return a.uri == b.uri && a.description == b.description;
}

const iio_scan_backends default_backends = {usb_context_scan, dnssd_context_scan};

} // namespace

std::string iio_scan_normalize_options(const char *backends) {
  if (!backends)
    return "usb,ip";
  // Input past max_options bytes is cut off.
  std::string text(backends, strnlen(backends, max_options));
  // Colons become separators, so "usb:ip" reads as "usb,ip", e.g. "usb=0456:b673" turns into
  // "usb=0456,b673" for the loop below to repair.
  std::replace(text.begin(), text.end(), ':', ',');
  // A filter "usb=vid:pid" keeps its colon.
  for (size_t pos = text.find("usb="); pos != std::string::npos; pos = text.find("usb=", pos + 1)) {
    // For "usb=0456,b673": p starts at '0', steps past it, skips the hex "456", finds ',' and
    // turns it back into ':'.
    size_t p = pos + 4;
    if (p < text.size())
      ++p;
    while (p < text.size() && is_hex(text[p]))
      ++p;
    if (p < text.size() && text[p] == ',')
      text[p] = ':';
  }
  return text;
}

iio_context_info *iio_scan_result_add(iio_scan_result *scan) {
  scan->info.push_back(std::make_unique<iio_context_info>());
  return scan->info.back().get();
}

ssize_t iio_scan_get_info_list_with(const char *options, const iio_scan_backends *backends,
                                    iio_context_info ***info) {
  *info = nullptr;
  try {
    iio_scan_result scan;
    std::string_view rest = options;
    while (true) {
      // Tokens are split on commas. An empty token, e.g. from a trailing comma, matches nothing
      // and ends the scan with -ENODEV.
      size_t comma = rest.find(',');
      std::string token(rest.substr(0, comma));
      int ret;
      if (token == "usb") {
        ret = backends->usb ? backends->usb(&scan, nullptr) : -ENOSYS;
      } else if (token.compare(0, 4, "usb=") == 0) {
        ret = backends->usb ? backends->usb(&scan, token.c_str() + 4) : -ENOSYS;
      } else if (token == "ip") {
        ret = backends->ip ? backends->ip(&scan) : -ENOSYS;
        if (ret == -ENXIO)
          ret = 0; // no server answered
      } else {
        ret = -ENODEV;
      }
      // The first failing back end ends the whole scan. Records gathered so far are freed with
      // scan.
      if (ret < 0)
        return ret;
      if (comma == std::string_view::npos)
        break;
      rest = rest.substr(comma + 1);
    }

    auto &list = scan.info;
    if (list.size() > 1) {
      // std::unique only merges neighbours, so equal records must be made adjacent first.
      std::stable_sort(list.begin(), list.end(), info_less);
      list.erase(std::unique(list.begin(), list.end(),
                             [](const auto &a, const auto &b) { return info_equal(*a, *b); }),
                 list.end());
    }
    if (list.empty())
      return 0;
    // The array ends in nullptr, which iio_context_info_list_free walks to. If this allocation
    // throws, list still owns every record.
    auto **array = new iio_context_info *[list.size() + 1];
    for (size_t i = 0; i < list.size(); ++i)
      array[i] = list[i].release();
    array[list.size()] = nullptr;
    *info = array;
    return static_cast<ssize_t>(list.size());
  } catch (const std::bad_alloc &) {
    return -ENOMEM;
  }
}

extern "C" iio_scan_context *iio_create_scan_context(const char *backends, unsigned int flags) {
  try {
    auto *ctx = new iio_scan_context;
    ctx->backends = iio_scan_normalize_options(backends);
    return ctx;
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return nullptr;
  }
}

extern "C" void iio_scan_context_destroy(iio_scan_context *ctx) { delete ctx; }

// The scan uses the option text normalised at creation.
extern "C" ssize_t iio_scan_context_get_info_list(iio_scan_context *ctx, iio_context_info ***info) {
  return iio_scan_get_info_list_with(ctx->backends.c_str(), &default_backends, info);
}

extern "C" void iio_context_info_list_free(iio_context_info **info) {
  if (!info)
    return;
  for (iio_context_info **p = info; *p; ++p)
    delete *p;
  delete[] info;
}

extern "C" const char *iio_context_info_get_description(const iio_context_info *info) {
  return info->description ? info->description->c_str() : nullptr;
}

extern "C" const char *iio_context_info_get_uri(const iio_context_info *info) {
  return info->uri ? info->uri->c_str() : nullptr;
}
