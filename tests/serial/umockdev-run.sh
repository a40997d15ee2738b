#!/bin/sh
# Runs a test program under umockdev's preload library when umockdev is
# installed (the tests skip, saying why, when it is not). The preload library
# comes before the sanitizer runtime, which must not refuse that.
if command -v umockdev-wrapper >/dev/null 2>&1; then
  ASAN_OPTIONS="verify_asan_link_order=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
  export ASAN_OPTIONS
  exec umockdev-wrapper "$@"
fi
exec "$@"
