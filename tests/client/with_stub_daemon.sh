#!/bin/sh
# Runs a program with the registry store's install location pointing at the
# folder given first (inside the test's private registry root).
key="$QMDAQ_REGISTRY_ROOT/HKEY_LOCAL_MACHINE/SOFTWARE/Microsoft/Windows/CurrentVersion/Uninstall/QmDaqAssistant"
mkdir -p "$key" || exit 1
printf 'REG_SZ\n%s' "$1" > "$key/InstallLocation" || exit 1
shift
exec "$@"
