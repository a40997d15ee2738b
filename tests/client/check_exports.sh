#!/bin/sh
# libqmdaq.so defines no dynamic symbol whose name does not begin with QmDaq,
# and carries its SONAME.
lib="$1"
bad=$(nm -D --defined-only "$lib" | awk '{print $NF}' | grep -v '^QmDaq')
if [ -n "$bad" ]; then
    echo "exported names outside QmDaq:"; echo "$bad" | head -20; exit 1
fi
readelf -d "$lib" | grep -q 'SONAME.*\[libqmdaq\.so\.1\]' || { echo "SONAME is not libqmdaq.so.1"; exit 1; }
echo "ok: $(nm -D --defined-only "$lib" | wc -l) names"
