#!/usr/bin/env bash
# Installs the build tree into a scratch prefix, then builds and runs a C
# program against it twice: through pkg-config and through find_package.
set -euo pipefail
build_dir=$1
src_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
libdir=$(find "$prefix" -name 'libquorvane.so.0' -printf '%h\n' | head -n 1)
test -n "$libdir"
readelf -d "$libdir/libquorvane.so.0" | grep -q 'SONAME.*libquorvane.so.0'

export PKG_CONFIG_PATH=$libdir/pkgconfig
cc -o "$work/consumer_pc" "$src_dir/consumer.c" $(pkg-config --cflags --libs quorvane)
LD_LIBRARY_PATH=$libdir "$work/consumer_pc"

cmake -S "$src_dir/consumer_cmake" -B "$work/cmake_build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake_build" >/dev/null
LD_LIBRARY_PATH=$libdir "$work/cmake_build/consumer"
echo "install test passed"
