#!/usr/bin/env bash
# Builds the library and its example program, then runs the example.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
quorvane_install_deps
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
exec build/tools/example/quorvane_example "${1:-quorvane-example}"
