// Serial back end: the iiod protocol over a serial line (libserialport).
#pragma once

#include "iio/iio-private.h"

// Port settings of a "serial:" URI and their defaults.
constexpr unsigned SERIAL_DEFAULT_BAUD = 115200;
constexpr unsigned SERIAL_DEFAULT_BITS = 8;
constexpr unsigned SERIAL_DEFAULT_STOP_BITS = 1;
// Parity: 0 none, 1 odd, 2 even, 3 mark, 4 space (letters n o e m s).
// Flow control: 0 none, 1 XON/XOFF, 2 RTS/CTS, 3 DTR/DSR (letters n x r d).
constexpr int SERIAL_PARITY_NONE = 0;
constexpr int SERIAL_FLOW_NONE = 0;
// Time-out of every transfer unless changed by iio_context_set_timeout.
constexpr unsigned SERIAL_DEFAULT_TIMEOUT_MS = 1000;
// Used when a time-out of 0 (none) is asked for: a silent device never holds
// the line forever.
constexpr unsigned SERIAL_FALLBACK_TIMEOUT_MS = 5000;

// "baud,bits,parity,stop,flow", each field optionally followed by ",", any
// tail of fields left out (defaults), e.g. "115200,8n1n"; upper-case letters
// accepted. The outputs are written only on success. 0 or -EINVAL.
int serial_parse_settings(const char *settings, unsigned *baud, unsigned *bits, int *parity,
                          unsigned *stop_bits, int *flow);

// Opens and configures the port, drains stale input and reads the device's
// description. NULL with errno on failure.
iio_context *serial_create_context(const char *port_name, unsigned baud, unsigned bits, int parity,
                                   unsigned stop_bits, int flow);
