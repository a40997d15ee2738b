/* IIO client library: contexts, devices, channels and their attributes.
 *
 * C interface over opaque records. Calls that can fail return a negative
 * errno value (<errno.h> names); calls that return an object return NULL and
 * leave the positive error number in errno.
 */
#ifndef QM_IIO_IIO_H
#define QM_IIO_IIO_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct iio_context;
struct iio_device;
struct iio_channel;
struct iio_buffer;
struct iio_context_info;
struct iio_scan_context;

/* Channel types. Devices whose id begins with "h" use enum hwmon_chan_type
 * values in the same field. */
enum iio_chan_type {
  IIO_VOLTAGE,
  IIO_CURRENT,
  IIO_POWER,
  IIO_ACCEL,
  IIO_ANGL_VEL,
  IIO_MAGN,
  IIO_LIGHT,
  IIO_INTENSITY,
  IIO_PROXIMITY,
  IIO_TEMP,
  IIO_INCLI,
  IIO_ROT,
  IIO_ANGL,
  IIO_TIMESTAMP,
  IIO_CAPACITANCE,
  IIO_ALTVOLTAGE,
  IIO_CCT,
  IIO_PRESSURE,
  IIO_HUMIDITYRELATIVE,
  IIO_ACTIVITY,
  IIO_STEPS,
  IIO_ENERGY,
  IIO_DISTANCE,
  IIO_VELOCITY,
  IIO_CONCENTRATION,
  IIO_RESISTANCE,
  IIO_PH,
  IIO_UVINDEX,
  IIO_ELECTRICALCONDUCTIVITY,
  IIO_COUNT,
  IIO_INDEX,
  IIO_GRAVITY,
  IIO_POSITIONRELATIVE,
  IIO_PHASE,
  IIO_MASSCONCENTRATION,
  IIO_CHAN_TYPE_UNKNOWN = 0x7fffffff
};

enum hwmon_chan_type {
  HWMON_VOLTAGE,
  HWMON_FAN,
  HWMON_PWM,
  HWMON_TEMP,
  HWMON_CURRENT,
  HWMON_POWER,
  HWMON_ENERGY,
  HWMON_HUMIDITY,
  HWMON_INTRUSION,
  HWMON_CHAN_TYPE_UNKNOWN = IIO_CHAN_TYPE_UNKNOWN
};

enum iio_modifier {
  IIO_NO_MOD,
  IIO_MOD_X,
  IIO_MOD_Y,
  IIO_MOD_Z,
  IIO_MOD_X_AND_Y,
  IIO_MOD_X_AND_Z,
  IIO_MOD_Y_AND_Z,
  IIO_MOD_X_AND_Y_AND_Z,
  IIO_MOD_X_OR_Y,
  IIO_MOD_X_OR_Z,
  IIO_MOD_Y_OR_Z,
  IIO_MOD_X_OR_Y_OR_Z,
  IIO_MOD_LIGHT_BOTH,
  IIO_MOD_LIGHT_IR,
  IIO_MOD_ROOT_SUM_SQUARED_X_Y,
  IIO_MOD_SUM_SQUARED_X_Y_Z,
  IIO_MOD_LIGHT_CLEAR,
  IIO_MOD_LIGHT_RED,
  IIO_MOD_LIGHT_GREEN,
  IIO_MOD_LIGHT_BLUE,
  IIO_MOD_QUATERNION,
  IIO_MOD_TEMP_AMBIENT,
  IIO_MOD_TEMP_OBJECT,
  IIO_MOD_NORTH_MAGN,
  IIO_MOD_NORTH_TRUE,
  IIO_MOD_NORTH_MAGN_TILT_COMP,
  IIO_MOD_NORTH_TRUE_TILT_COMP,
  IIO_MOD_RUNNING,
  IIO_MOD_JOGGING,
  IIO_MOD_WALKING,
  IIO_MOD_STILL,
  IIO_MOD_ROOT_SUM_SQUARED_X_Y_Z,
  IIO_MOD_I,
  IIO_MOD_Q,
  IIO_MOD_CO2,
  IIO_MOD_VOC,
  IIO_MOD_LIGHT_UV,
  IIO_MOD_LIGHT_DUV,
  IIO_MOD_PM1,
  IIO_MOD_PM2P5,
  IIO_MOD_PM4,
  IIO_MOD_PM10,
  IIO_MOD_ETHANOL,
  IIO_MOD_H2,
  IIO_MOD_O2,
  IIO_MOD_LINEAR_X,
  IIO_MOD_LINEAR_Y,
  IIO_MOD_LINEAR_Z,
  IIO_MOD_PITCH,
  IIO_MOD_YAW,
  IIO_MOD_ROLL
};

/* Attribute kinds of a device. */
enum iio_attr_type { IIO_ATTR_TYPE_DEVICE = 0, IIO_ATTR_TYPE_DEBUG = 1, IIO_ATTR_TYPE_BUFFER = 2 };

/* Layout of one sample of a scan element. */
struct iio_data_format {
  unsigned int length; /* storage bits of one value */
  unsigned int bits;   /* significant bits */
  unsigned int shift;  /* right shift to apply */
  bool is_signed;
  bool is_fully_defined;
  bool is_be;
  bool with_scale;
  double scale;
  unsigned int repeat; /* values per sample, at least 1 */
};

/* ---- contexts ---- */

/* "xml:<file>", "ip:<host>[:port]", "usb:[bus.address[.interface]]",
 * "serial:<port>[,settings]". Unknown prefix: NULL with ENOSYS. */
struct iio_context *iio_create_context_from_uri(const char *uri);
/* Builds a context from a description file or text ("xml" back end). */
struct iio_context *iio_create_xml_context(const char *path);
struct iio_context *iio_create_xml_context_mem(const char *xml, size_t len);
/* A new, independent context for the same device (back end's clone). */
struct iio_context *iio_context_clone(const struct iio_context *ctx);
void iio_context_destroy(struct iio_context *ctx);

/* 0 means no time-out. */
int iio_context_set_timeout(struct iio_context *ctx, unsigned int timeout_ms);

const char *iio_context_get_name(const struct iio_context *ctx);
const char *iio_context_get_description(const struct iio_context *ctx); /* NULL when none */
/* The context's XML description, generated once when it was built. */
const char *iio_context_get_xml(const struct iio_context *ctx);
/* Version of the description (0.0 and no tag when it carries none). */
int iio_context_get_version(const struct iio_context *ctx, unsigned int *major, unsigned int *minor,
                            char git_tag[8]);

unsigned int iio_context_get_attrs_count(const struct iio_context *ctx);
int iio_context_get_attr(const struct iio_context *ctx, unsigned int index, const char **name,
                         const char **value);
const char *iio_context_get_attr_value(const struct iio_context *ctx, const char *name);
/* Adds a context attribute or replaces its value; -ENOMEM on failure. */
int iio_context_add_attr(struct iio_context *ctx, const char *name, const char *value);

unsigned int iio_context_get_devices_count(const struct iio_context *ctx);
struct iio_device *iio_context_get_device(const struct iio_context *ctx, unsigned int index);
/* Finds a device by id, then by name, then by label. */
struct iio_device *iio_context_find_device(const struct iio_context *ctx, const char *name);

/* ---- devices ---- */

const struct iio_context *iio_device_get_context(const struct iio_device *dev);
const char *iio_device_get_id(const struct iio_device *dev);
const char *iio_device_get_name(const struct iio_device *dev);  /* NULL when none */
const char *iio_device_get_label(const struct iio_device *dev); /* NULL when none */
bool iio_device_is_trigger(const struct iio_device *dev);

unsigned int iio_device_get_channels_count(const struct iio_device *dev);
struct iio_channel *iio_device_get_channel(const struct iio_device *dev, unsigned int index);
/* Finds a channel of the given direction by id or name. */
struct iio_channel *iio_device_find_channel(const struct iio_device *dev, const char *name,
                                            bool output);

unsigned int iio_device_get_attrs_count(const struct iio_device *dev);
const char *iio_device_get_attr(const struct iio_device *dev, unsigned int index);
const char *iio_device_find_attr(const struct iio_device *dev, const char *name);
unsigned int iio_device_get_buffer_attrs_count(const struct iio_device *dev);
const char *iio_device_get_buffer_attr(const struct iio_device *dev, unsigned int index);
const char *iio_device_find_buffer_attr(const struct iio_device *dev, const char *name);
unsigned int iio_device_get_debug_attrs_count(const struct iio_device *dev);
const char *iio_device_get_debug_attr(const struct iio_device *dev, unsigned int index);
const char *iio_device_find_debug_attr(const struct iio_device *dev, const char *name);

void iio_device_set_data(struct iio_device *dev, void *data);
void *iio_device_get_data(const struct iio_device *dev);

/* Raw attribute access: a read returns the value's length (the text is
 * NUL-terminated in dst); a write sends len bytes. */
ssize_t iio_device_attr_read(const struct iio_device *dev, const char *attr, char *dst, size_t len);
ssize_t iio_device_attr_write(const struct iio_device *dev, const char *attr, const char *src,
                              size_t len);
ssize_t iio_device_buffer_attr_read(const struct iio_device *dev, const char *attr, char *dst,
                                    size_t len);
ssize_t iio_device_buffer_attr_write(const struct iio_device *dev, const char *attr,
                                     const char *src, size_t len);
ssize_t iio_device_debug_attr_read(const struct iio_device *dev, const char *attr, char *dst,
                                   size_t len);
ssize_t iio_device_debug_attr_write(const struct iio_device *dev, const char *attr, const char *src,
                                    size_t len);
int iio_device_attr_read_longlong(const struct iio_device *dev, const char *attr, long long *val);
int iio_device_attr_read_bool(const struct iio_device *dev, const char *attr, bool *val);
int iio_device_attr_read_double(const struct iio_device *dev, const char *attr, double *val);
int iio_device_attr_write_longlong(const struct iio_device *dev, const char *attr, long long val);
int iio_device_attr_write_bool(const struct iio_device *dev, const char *attr, bool val);
int iio_device_attr_write_double(const struct iio_device *dev, const char *attr, double val);

int iio_device_get_trigger(const struct iio_device *dev, const struct iio_device **trigger);
/* trigger NULL removes the device's trigger. */
int iio_device_set_trigger(const struct iio_device *dev, const struct iio_device *trigger);
int iio_device_set_kernel_buffers_count(const struct iio_device *dev, unsigned int count);

/* Bytes per sample for the channels set in mask (words must be
 * (channels + 31) / 32, else -EINVAL); for the device's own mask. */
ssize_t iio_device_get_sample_size_mask(const struct iio_device *dev, const uint32_t *mask,
                                        size_t words);
ssize_t iio_device_get_sample_size(const struct iio_device *dev);

/* ---- channels ---- */

const struct iio_device *iio_channel_get_device(const struct iio_channel *chn);
const char *iio_channel_get_id(const struct iio_channel *chn);
const char *iio_channel_get_name(const struct iio_channel *chn); /* NULL when none */
bool iio_channel_is_output(const struct iio_channel *chn);
bool iio_channel_is_scan_element(const struct iio_channel *chn);
long iio_channel_get_index(const struct iio_channel *chn); /* -2 without a scan element */
/* Position in the device after sorting, which is also its mask bit. */
unsigned int iio_channel_get_number(const struct iio_channel *chn);
const struct iio_data_format *iio_channel_get_data_format(const struct iio_channel *chn);
enum iio_chan_type iio_channel_get_type(const struct iio_channel *chn);
enum iio_modifier iio_channel_get_modifier(const struct iio_channel *chn);

unsigned int iio_channel_get_attrs_count(const struct iio_channel *chn);
const char *iio_channel_get_attr(const struct iio_channel *chn, unsigned int index);
const char *iio_channel_get_attr_filename(const struct iio_channel *chn, const char *attr);
/* Accepts the attribute name, or the channel name, "_" and the attribute
 * name; returns the stored name or NULL. */
const char *iio_channel_find_attr(const struct iio_channel *chn, const char *name);

void iio_channel_enable(struct iio_channel *chn);
void iio_channel_disable(struct iio_channel *chn);
bool iio_channel_is_enabled(const struct iio_channel *chn);

void iio_channel_set_data(struct iio_channel *chn, void *data);
void *iio_channel_get_data(const struct iio_channel *chn);

ssize_t iio_channel_attr_read(const struct iio_channel *chn, const char *attr, char *dst,
                              size_t len);
ssize_t iio_channel_attr_write(const struct iio_channel *chn, const char *attr, const char *src,
                               size_t len);
int iio_channel_attr_read_longlong(const struct iio_channel *chn, const char *attr, long long *val);
int iio_channel_attr_read_bool(const struct iio_channel *chn, const char *attr, bool *val);
int iio_channel_attr_read_double(const struct iio_channel *chn, const char *attr, double *val);
int iio_channel_attr_write_longlong(const struct iio_channel *chn, const char *attr, long long val);
int iio_channel_attr_write_bool(const struct iio_channel *chn, const char *attr, bool val);
int iio_channel_attr_write_double(const struct iio_channel *chn, const char *attr, double val);

/* ---- sample buffers ---- */

/* A buffer over the device's enabled channels, sized against its
 * "BufferSize" attribute: samples x sample size must fit in it. Opens the
 * device's buffer ("OPEN2", " CYCLIC" when cyclic). NULL with errno. */
struct iio_buffer *iio_device_create_buffer2(const struct iio_device *dev, size_t samples_count,
                                             bool cyclic);
/* Closes the device's buffer and frees it. NULL is ignored. */
void iio_buffer_destroy(struct iio_buffer *buf);
/* Receives one chunk into the buffer's area; bytes received or -errno. The
 * chunk's mask becomes the buffer's layout. */
ssize_t iio_buffer_refill2(struct iio_buffer *buf);
/* Sends the whole area; bytes sent or -errno. */
ssize_t iio_buffer_push2(struct iio_buffer *buf);
/* Makes a blocked refill or push return (from any thread); afterwards the
 * buffer is only fit for destruction. */
void iio_buffer_cancel(struct iio_buffer *buf);
/* A refill or push that gets no data across (no byte moves) for longer than
 * ms ends with -ETIMEDOUT; 0 waits without limit (the default). Holds for
 * the buffer's life. -ENOSYS when the back end has no such limit. */
int iio_buffer_set_stall_limit(struct iio_buffer *buf, unsigned int ms);
/* A back end that keeps data coming may request the next chunks before the
 * caller asks for them (on by default); off makes every chunk wait for its
 * refill once those requested are read. For the buffer's life, effective
 * from the next refill. -ENOSYS when the back end never reads ahead. */
int iio_buffer_set_read_ahead(struct iio_buffer *buf, bool on);

const struct iio_device *iio_buffer_get_device(const struct iio_buffer *buf);
/* First value of a channel in the area; the buffer end when the channel is
 * not carried. Next value: + iio_buffer_step(). */
void *iio_buffer_first(const struct iio_buffer *buf, const struct iio_channel *chn);
void *iio_buffer_start(const struct iio_buffer *buf);
void *iio_buffer_end(const struct iio_buffer *buf);      /* start + valid bytes */
ptrdiff_t iio_buffer_step(const struct iio_buffer *buf); /* sample size */
void iio_buffer_set_data(struct iio_buffer *buf, void *data);
void *iio_buffer_get_data(const struct iio_buffer *buf);

/* ---- scanning ---- */

/* backends: ","- or ":"-separated tokens "usb", "usb=vid:pid", "ip";
 * NULL means "usb,ip". flags are reserved (0). */
struct iio_scan_context *iio_create_scan_context(const char *backends, unsigned int flags);
void iio_scan_context_destroy(struct iio_scan_context *ctx);
/* Fills *info with a NULL-terminated list (NULL when nothing was found) and
 * returns the count, or a negative error. Free with iio_context_info_list_free. */
ssize_t iio_scan_context_get_info_list(struct iio_scan_context *ctx,
                                       struct iio_context_info ***info);
void iio_context_info_list_free(struct iio_context_info **info);
const char *iio_context_info_get_description(const struct iio_context_info *info);
const char *iio_context_info_get_uri(const struct iio_context_info *info);

#ifdef __cplusplus
}
#endif

#endif
