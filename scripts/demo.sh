#!/usr/bin/env bash
# Builds the library and the processing program, then runs the demo: a
# synthetic scene with its calibration files, processed to a Level-1B
# product and a quicklook in ./quorvane-demo (or the directory given).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
quorvane_install_deps
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
build/tools/quorvane/quorvane demo --out "${1:-quorvane-demo}"
echo "The program is $PWD/build/tools/quorvane/quorvane; to run it as 'quorvane':"
echo "  export PATH=\"$PWD/build/tools/quorvane:\$PATH\""
