#!/usr/bin/env bash
# tools/build_frontend.sh FRONTEND_DIR STAMP
# Builds the front end into FRONTEND_DIR/dist: `npm ci` when the lockfile changed since the last
# install (the same mark scripts/deps keeps), then `npm run build`; touches STAMP when done.
set -euo pipefail
dir=$1
stamp=$2
cd "$dir"
mark=node_modules/.ostrilo-lock
if [[ -f package-lock.json ]] && { [[ ! -f $mark ]] || ! cmp -s package-lock.json "$mark"; }; then
    echo "front end: npm ci"
    npm ci --no-audit --no-fund --loglevel=error
    cp package-lock.json "$mark"
fi
npm run build --silent
touch "$stamp"
