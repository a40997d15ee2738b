#!/bin/sh
# Runs a test program under umockdev's preload (the USB tests emulate devices
# through it). The sanitizer runtime then is not first in the library list,
# which is harmless here. Without umockdev the program runs bare and its tests
# skip.
export ASAN_OPTIONS="verify_asan_link_order=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
if command -v umockdev-wrapper >/dev/null 2>&1; then
  exec umockdev-wrapper "$@"
fi
exec "$@"
