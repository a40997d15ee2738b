// Channels: type and modifier tables, attributes and the enable bit.
#include "iio/iio-private.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Position i is the name of iio_chan_type value i, because iio_channel_init_type casts the index
// of the matching name straight to the type. Inserting or reordering a name shifts the type of
// every later entry.
const char *const iio_chan_type_names[] = {
    "voltage",
    "current",
    "power",
    "accel",
    "anglvel",
    "magn",
    "illuminance",
    "intensity",
    "proximity",
    "temp",
    "incli",
    "rot",
    "angl",
    "timestamp",
    "capacitance",
    "altvoltage",
    "cct",
    "pressure",
    "humidityrelative",
    "activity",
    "steps",
    "energy",
    "distance",
    "velocity",
    "concentration",
    "resistance",
    "ph",
    "uvindex",
    "electricalconductivity",
    "count",
    "index",
    "gravity",
    "positionrelative",
    "phase",
    "massconcentration",
};
// Pins the table length, so a name added or removed here fails the build instead of shifting type
// values unnoticed.
static_assert(std::size(iio_chan_type_names) == 35);

// Used instead of the table above when the device id starts with 'h'. The matching index is still
// cast to iio_chan_type as is, so "fan" at index 1 yields type value 1.
const char *const hwmon_chan_type_names[] = {
    "in", "fan", "pwm", "temp", "curr", "power", "energy", "humidity", "intrusion",
};
static_assert(std::size(hwmon_chan_type_names) == 9);

// Position i is the name of iio_modifier value i. The empty name at 0 stands for no modifier and
// is never searched. The first name that is a prefix of the text wins, so order decides: for
// "x&y_raw", "x" at 1 matches before "x&y" at 4 is tried.
const char *const modifier_names[] = {
    "",
    "x",
    "y",
    "z",
    "x&y",
    "x&z",
    "y&z",
    "x&y&z",
    "x|y",
    "x|z",
    "y|z",
    "x|y|z",
    "both",
    "ir",
    "sqrt(x^2+y^2)",
    "x^2+y^2+z^2",
    "clear",
    "red",
    "green",
    "blue",
    "quaternion",
    "ambient",
    "object",
    "from_north_magnetic",
    "from_north_true",
    "from_north_magnetic_tilt_comp",
    "from_north_true_tilt_comp",
    "running",
    "jogging",
    "walking",
    "still",
    "sqrt(x^2+y^2+z^2)",
    "i",
    "q",
    "co2",
    "voc",
    "uv",
    "duv",
    "pm1",
    "pm2p5",
    "pm4",
    "pm10",
    "ethanol",
    "h2",
    "o2",
    "x-g",
    "y-g",
    "z-g",
    "pitch",
    "yaw",
    "roll",
};
// Pins the table length, as for the type tables.
static_assert(std::size(modifier_names) == 51);

// Dereferences chn->dev and its ctx without a check. Only the ops pointer itself may be null,
// which every caller tests.
const iio_backend_ops *ops_of(const iio_channel *chn) { return chn->dev->ctx->ops; }

// Resolves a channel attribute name: NULL stays NULL, unknown is an error.
bool resolve(const iio_channel *chn, const char *&attr) {
  // A null name is not an error here: it reaches the back end as null.
  if (!attr)
    return true;
  // attr is replaced by the string the channel stores, so the back end always sees the stored
  // spelling. For a channel named "vin", "vin_scale" reaches it as "scale".
  attr = iio_channel_find_attr(chn, attr);
  return attr != nullptr;
}

// Binds channel and attribute for the shared iio_attr_read_* helpers. Each read goes through
// iio_channel_attr_read, so name resolution and the -ENOENT and -ENOSYS results apply to the typed
// readers too.
auto reader(const iio_channel *chn, const char *attr) {
  return [chn, attr](char *dst, size_t len) { return iio_channel_attr_read(chn, attr, dst, len); };
}

// Write counterpart of reader, routed through iio_channel_attr_write.
auto writer(const iio_channel *chn, const char *attr) {
  return [chn, attr](const char *src, size_t len) {
    return iio_channel_attr_write(chn, attr, src, len);
  };
}

} // namespace

// A name matches only when the id continues after it with nothing, a digit or '_', and the first
// such name in table order wins. For the 'h' table, id "intrusion0" starts with "in" but is
// followed by 't', so the search moves on to "intrusion" at index 8.
void iio_channel_init_type(iio_channel *chn, std::string_view device_id) {
  // Only the first character of device_id picks the table. An empty id uses the IIO names.
  bool hwmon = !device_id.empty() && device_id[0] == 'h';
  const char *const *table = hwmon ? hwmon_chan_type_names : iio_chan_type_names;
  size_t count = hwmon ? std::size(hwmon_chan_type_names) : std::size(iio_chan_type_names);
  std::string_view id = chn->id;
  // Reset first, so an id that matches no name reports unknown rather than a stale type.
  chn->type = IIO_CHAN_TYPE_UNKNOWN;
  for (size_t i = 0; i < count; ++i) {
    std::string_view name = table[i];
    if (id.substr(0, name.size()) != name)
      continue;
    if (id.size() == name.size() || (id[name.size()] >= '0' && id[name.size()] <= '9') ||
        id[name.size()] == '_') {
      chn->type = static_cast<iio_chan_type>(i);
      break;
    }
  }
  // Same reset for the modifier, which also covers the early return for ids without '_'.
  chn->modifier = IIO_NO_MOD;
  // The modifier is looked for only right after the first '_'. "accel_x_raw" gets x from the rest
  // "x_raw", while "voltage0" keeps IIO_NO_MOD.
  size_t us = id.find('_');
  if (us == std::string_view::npos)
    return;
  std::string_view rest = id.substr(us + 1);
  // Starts at 1 because the empty name at 0 would match every rest.
  for (size_t i = 1; i < std::size(modifier_names); ++i) {
    std::string_view mod = modifier_names[i];
    if (rest.substr(0, mod.size()) == mod) {
      chn->modifier = static_cast<iio_modifier>(i);
      return;
    }
  }
}

extern "C" const iio_device *iio_channel_get_device(const iio_channel *chn) { return chn->dev; }
extern "C" const char *iio_channel_get_id(const iio_channel *chn) { return chn->id.c_str(); }
extern "C" const char *iio_channel_get_name(const iio_channel *chn) {
  // The name is optional; null when the channel has none.
  return chn->name ? chn->name->c_str() : nullptr;
}
extern "C" bool iio_channel_is_output(const iio_channel *chn) { return chn->is_output; }
extern "C" bool iio_channel_is_scan_element(const iio_channel *chn) { return chn->is_scan_element; }
// A negative index keeps the channel out of buffers. Enable ignores it, is_enabled reports false,
// and the sample size stops counting at it.
extern "C" long iio_channel_get_index(const iio_channel *chn) { return chn->index; }
// Set by iio_device_sort_channels to the channel's position. It is also the channel's bit in the
// device mask.
extern "C" unsigned int iio_channel_get_number(const iio_channel *chn) { return chn->number; }
extern "C" const iio_data_format *iio_channel_get_data_format(const iio_channel *chn) {
  return &chn->format;
}
extern "C" iio_chan_type iio_channel_get_type(const iio_channel *chn) { return chn->type; }
extern "C" iio_modifier iio_channel_get_modifier(const iio_channel *chn) { return chn->modifier; }

extern "C" unsigned int iio_channel_get_attrs_count(const iio_channel *chn) {
  return static_cast<unsigned int>(chn->attrs.size());
}

// Returns null for an index past the end.
extern "C" const char *iio_channel_get_attr(const iio_channel *chn, unsigned int index) {
  return index < chn->attrs.size() ? chn->attrs[index].name.c_str() : nullptr;
}

// Exact names only, without the channel-name prefix form that iio_channel_find_attr accepts.
extern "C" const char *iio_channel_get_attr_filename(const iio_channel *chn, const char *attr) {
  if (!attr)
    return nullptr;
  for (const auto &a : chn->attrs)
    if (a.name == attr)
      return a.filename.c_str();
  return nullptr;
}

// First tries an exact match, then "<channel name>_<attr>". Either way it returns the stored
// string, not the caller's, so "vin_scale" on channel "vin" returns the stored "scale".
extern "C" const char *iio_channel_find_attr(const iio_channel *chn, const char *name) {
  if (!name)
    return nullptr;
  for (const auto &a : chn->attrs)
    if (a.name == name)
      return a.name.c_str();
  // The prefix form needs a channel name.
  if (!chn->name)
    return nullptr;
  size_t n = chn->name->size();
  // name[n] is read only after the first n characters matched. "vinscale" fails here because
  // character 3 is not '_'.
  if (strncmp(name, chn->name->c_str(), n) != 0 || name[n] != '_')
    return nullptr;
  for (const auto &a : chn->attrs)
    if (a.name == name + n + 1)
      return a.name.c_str();
  return nullptr;
}

// Sets the channel's bit in the device mask, which the next buffer creation copies. The mask has
// (channels + 31) / 32 words, so with 40 channels channel 33 is word 1, bit 1. Negative indexes
// and numbers past the mask are ignored.
extern "C" void iio_channel_enable(iio_channel *chn) {
  unsigned int n = chn->number;
  if (chn->index >= 0 && n / 32 < chn->dev->mask.size())
    chn->dev->mask[n / 32] |= 1u << (n % 32);
}

// Clears the bit whatever the index, so it can also clear a bit that enable would never set.
extern "C" void iio_channel_disable(iio_channel *chn) {
  unsigned int n = chn->number;
  if (n / 32 < chn->dev->mask.size())
    chn->dev->mask[n / 32] &= ~(1u << (n % 32));
}

// A negative index reads as disabled even if its bit is set.
extern "C" bool iio_channel_is_enabled(const iio_channel *chn) {
  unsigned int n = chn->number;
  return chn->index >= 0 && n / 32 < chn->dev->mask.size() &&
         (chn->dev->mask[n / 32] & (1u << (n % 32)));
}

extern "C" void iio_channel_set_data(iio_channel *chn, void *data) { chn->userdata = data; }
extern "C" void *iio_channel_get_data(const iio_channel *chn) { return chn->userdata; }

// The name is resolved before the back end is checked, so an unknown name gives -ENOENT even when
// the back end cannot read at all.
extern "C" ssize_t iio_channel_attr_read(const iio_channel *chn, const char *attr, char *dst,
                                         size_t len) {
  if (!resolve(chn, attr))
    return -ENOENT;
  const iio_backend_ops *ops = ops_of(chn);
  if (!ops || !ops->read_channel_attr)
    return -ENOSYS;
  return ops->read_channel_attr(chn, attr, dst, len);
}

// Same order as the read: -ENOENT for an unknown name, then -ENOSYS.
extern "C" ssize_t iio_channel_attr_write(const iio_channel *chn, const char *attr, const char *src,
                                          size_t len) {
  if (!resolve(chn, attr))
    return -ENOENT;
  const iio_backend_ops *ops = ops_of(chn);
  if (!ops || !ops->write_channel_attr)
    return -ENOSYS;
  return ops->write_channel_attr(chn, attr, src, len);
}

// Text conversion is done by the shared iio_attr_* helpers; the lambda supplies only the raw
// channel read or write.
extern "C" int iio_channel_attr_read_longlong(const iio_channel *chn, const char *attr,
                                              long long *val) {
  return iio_attr_read_longlong(reader(chn, attr), val);
}
extern "C" int iio_channel_attr_read_bool(const iio_channel *chn, const char *attr, bool *val) {
  return iio_attr_read_bool(reader(chn, attr), val);
}
extern "C" int iio_channel_attr_read_double(const iio_channel *chn, const char *attr, double *val) {
  return iio_attr_read_double(reader(chn, attr), val);
}
extern "C" int iio_channel_attr_write_longlong(const iio_channel *chn, const char *attr,
                                               long long val) {
  return iio_attr_write_longlong(writer(chn, attr), val);
}
extern "C" int iio_channel_attr_write_bool(const iio_channel *chn, const char *attr, bool val) {
  return iio_attr_write_bool(writer(chn, attr), val);
}
extern "C" int iio_channel_attr_write_double(const iio_channel *chn, const char *attr, double val) {
  return iio_attr_write_double(writer(chn, attr), val);
}
