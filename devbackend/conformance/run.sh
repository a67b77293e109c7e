#!/bin/sh
# Runs the supabase-js conformance check against a stand-in that it starts from the given program.
#   devbackend/conformance/run.sh build/dev/bin/ostrilo-devbackend
# Installs the locked packages first when node_modules is missing or older than the lock file.
set -eu

if [ $# -ne 1 ]; then
    echo "usage: $0 PATH-TO-ostrilo-devbackend" >&2
    exit 2
fi
case $1 in
    /*) bin=$1 ;;
    *) bin=$(pwd)/$1 ;;
esac
if [ ! -x "$bin" ]; then
    echo "$0: $bin is not an executable" >&2
    exit 2
fi

cd "$(dirname "$0")"
# npm ci writes node_modules/.package-lock.json; it is newer than the lock file after a clean install.
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund --loglevel=error >/dev/null
fi
exec node conformance.mjs --bin "$bin"
