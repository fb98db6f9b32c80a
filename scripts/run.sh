#!/usr/bin/env bash
# Builds the setup host and runs it; arguments pass through to it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target corvalith
exec build/host/corvalith "$@"
