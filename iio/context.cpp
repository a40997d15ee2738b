// Contexts: creation by URI, life cycle, attributes and lookups.
#include "iio/iio-private.h"

#include <cerrno>
#include <cstring>
#include <new>

namespace {

// Adapts xml_create_context to the table's creator signature. It receives the text after "xml:".
iio_context *create_xml_from_path(const char *path) { return xml_create_context(path); }

// Searched in order, and the first prefix the URI starts with wins. whole_uri true hands the
// creator the full URI, as for "usb:". False strips the prefix, so "ip:host" reaches the network
// creator as "host".
const iio_uri_backend uri_backends[] = {
    {"xml:", false, create_xml_from_path},
    {"ip:", false, network_create_context},
    {"usb:", true, usb_create_context_from_uri},
    {"serial:", false, serial_create_context_from_uri},
};

} // namespace

// Takes the table as arguments; iio_create_context_from_uri passes uri_backends. A null URI sets
// errno to EINVAL and an unknown prefix to ENOSYS.
iio_context *iio_create_context_from_uri_table(const char *uri, const iio_uri_backend *table,
                                               size_t count) {
  if (!uri) {
    errno = EINVAL;
    return nullptr;
  }
  for (size_t i = 0; i < count; ++i) {
    size_t n = strlen(table[i].prefix);
    // The creator's result, and on failure its errno, pass through unchanged.
    if (strncmp(uri, table[i].prefix, n) == 0)
      return table[i].create(table[i].whole_uri ? uri : uri + n);
  }
  errno = ENOSYS;
  return nullptr;
}

extern "C" iio_context *iio_create_context_from_uri(const char *uri) {
  return iio_create_context_from_uri_table(uri, uri_backends, std::size(uri_backends));
}

extern "C" iio_context *iio_create_xml_context(const char *path) {
  return xml_create_context(path);
}

extern "C" iio_context *iio_create_xml_context_mem(const char *xml, size_t len) {
  return xml_create_context_mem(xml, len);
}

// Cloning is left entirely to the back end; without one, errno is ENOSYS.
extern "C" iio_context *iio_context_clone(const iio_context *ctx) {
  if (!ctx->ops || !ctx->ops->clone) {
    errno = ENOSYS;
    return nullptr;
  }
  return ctx->ops->clone(ctx);
}

// shutdown runs while the context is still whole; only then is it deleted. A null context is
// ignored.
extern "C" void iio_context_destroy(iio_context *ctx) {
  if (!ctx)
    return;
  if (ctx->ops && ctx->ops->shutdown)
    ctx->ops->shutdown(ctx);
  delete ctx;
}

extern "C" int iio_context_set_timeout(iio_context *ctx, unsigned int timeout_ms) {
  if (!ctx->ops || !ctx->ops->set_timeout)
    return -ENOSYS;
  return ctx->ops->set_timeout(ctx, timeout_ms);
}

extern "C" const char *iio_context_get_name(const iio_context *ctx) { return ctx->name; }

extern "C" const char *iio_context_get_description(const iio_context *ctx) {
  return ctx->description ? ctx->description->c_str() : nullptr;
}

extern "C" const char *iio_context_get_xml(const iio_context *ctx) {
  return ctx->xml ? ctx->xml->c_str() : nullptr;
}

// Each out-parameter may be null. git_tag receives at most 7 characters plus the terminator, so
// "abcdef12" becomes "abcdef1", and a missing tag gives an empty string. Always returns 0.
extern "C" int iio_context_get_version(const iio_context *ctx, unsigned int *major,
                                       unsigned int *minor, char git_tag[8]) {
  if (major)
    *major = ctx->major;
  if (minor)
    *minor = ctx->minor;
  if (git_tag) {
    size_t n = ctx->git_tag ? std::min<size_t>(ctx->git_tag->size(), 7) : 0;
    if (n)
      memcpy(git_tag, ctx->git_tag->data(), n);
    git_tag[n] = '\0';
  }
  return 0;
}

extern "C" unsigned int iio_context_get_attrs_count(const iio_context *ctx) {
  return static_cast<unsigned int>(ctx->attr_names.size());
}

// attr_names and attr_values are parallel: entry i of one belongs to entry i of the other.
extern "C" int iio_context_get_attr(const iio_context *ctx, unsigned int index, const char **name,
                                    const char **value) {
  if (index >= ctx->attr_names.size())
    return -EINVAL;
  if (name)
    *name = ctx->attr_names[index].c_str();
  if (value)
    *value = ctx->attr_values[index].c_str();
  return 0;
}

// Linear search over the names; an unknown name gives null.
extern "C" const char *iio_context_get_attr_value(const iio_context *ctx, const char *name) {
  for (size_t i = 0; i < ctx->attr_names.size(); ++i)
    if (ctx->attr_names[i] == name)
      return ctx->attr_values[i].c_str();
  return nullptr;
}

// A name already present has its value replaced in place; a new name is appended to both vectors.
extern "C" int iio_context_add_attr(iio_context *ctx, const char *name, const char *value) {
  try {
    for (size_t i = 0; i < ctx->attr_names.size(); ++i) {
      if (ctx->attr_names[i] == name) {
        ctx->attr_values[i] = value;
        return 0;
      }
    }
    // Reserving both vectors first leaves only the string constructions able to throw, so at most
    // the name can be added without its value.
    ctx->attr_names.reserve(ctx->attr_names.size() + 1);
    ctx->attr_values.reserve(ctx->attr_values.size() + 1);
    ctx->attr_names.emplace_back(name);
    ctx->attr_values.emplace_back(value);
    return 0;
  } catch (const std::bad_alloc &) {
    // That case, name added but value not, is undone here so the vectors keep equal length.
    if (ctx->attr_values.size() < ctx->attr_names.size())
      ctx->attr_names.pop_back();
    return -ENOMEM;
  }
}

extern "C" unsigned int iio_context_get_devices_count(const iio_context *ctx) {
  return static_cast<unsigned int>(ctx->devices.size());
}

extern "C" iio_device *iio_context_get_device(const iio_context *ctx, unsigned int index) {
  return index < ctx->devices.size() ? ctx->devices[index].get() : nullptr;
}

// Three passes: ids first, then names, then labels. An id match on a later device beats a name
// match on an earlier one.
extern "C" iio_device *iio_context_find_device(const iio_context *ctx, const char *name) {
  for (const auto &dev : ctx->devices)
    if (dev->id == name)
      return dev.get();
  for (const auto &dev : ctx->devices)
    if (dev->name && *dev->name == name)
      return dev.get();
  for (const auto &dev : ctx->devices)
    if (dev->label && *dev->label == name)
      return dev.get();
  return nullptr;
}

// Must run once the devices and channels are filled in. It sorts and numbers each device's
// channels and gives each a cleared mask of one bit per channel. It then builds the XML text
// unless one is present, returning -ENOMEM or the writer's error.
int iio_context_init(iio_context *ctx) {
  try {
    for (auto &dev : ctx->devices) {
      iio_device_sort_channels(dev.get());
      // 33 channels need 2 words. Any mask built before this point is discarded.
      dev->mask.assign((dev->channels.size() + 31) / 32, 0);
    }
    // An XML text the context already has is kept as is.
    if (ctx->xml)
      return 0;
    std::string text;
    int ret = xml_write_context(ctx, &text);
    if (ret < 0)
      return ret;
    ctx->xml = std::move(text);
    return 0;
  } catch (const std::bad_alloc &) {
    return -ENOMEM;
  }
}
