#!/usr/bin/env bash
# Builds the setup host and runs it: it opens the launcher window (or forwards
# to a finished product build when there is one). Arguments pass through to it;
# "--no-launcher" skips the window. The host keeps settings.toml and its
# side-car files beside the executable (build/host/) and leaves its run report
# (psx_last_run_report.json) in the working folder.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target corvalith
exec build/host/corvalith "$@"
