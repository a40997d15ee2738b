// Entry points of the back ends that are not part of the build yet. A back
// end that is added takes its functions out of this file.
#include "iio/iio-private.h"

#include <cerrno>

iio_context *serial_create_context_from_uri(const char *) {
  errno = ENOSYS;
  return nullptr;
}
