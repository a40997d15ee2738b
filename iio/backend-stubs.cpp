// Entry points of the back ends that are not part of the build yet. A back
// end that is added takes its functions out of this file.
#include "iio/iio-private.h"

#include <cerrno>

iio_context *usb_create_context_from_uri(const char *) {
  errno = ENOSYS;
  return nullptr;
}

int usb_context_scan(iio_scan_result *, const char *) { return 0; }
