#!/usr/bin/env bash
# Installs the build tree into a scratch prefix, then builds and runs a C
# program against it twice: through pkg-config (PKG_CONFIG_LIBDIR the prefix
# alone) and through find_package.
#   install_test.sh BUILD_DIR SRC_DIR [--hide DIR...]
# With --hide, the whole test runs in a private mount namespace (unshare -m,
# which needs root or user namespaces) with an empty directory mounted over
# each DIR, the build dependencies' header directories: a consumer of
# quorvane.h must build without them.  Exit 77 (skipped) when no such
# namespace can be made.
set -euo pipefail
build_dir=$1
src_dir=$2
shift 2
if [ "${1:-}" = "--hide" ]; then
  shift
  if [ -z "${QV_HIDDEN:-}" ]; then
    if ! unshare -m true 2>/dev/null; then
      echo "no private mount namespace (unshare -m): dependency headers cannot be hidden" >&2
      exit 77
    fi
    exec unshare -m env QV_HIDDEN=1 bash "$0" "$build_dir" "$src_dir" --hide "$@"
  fi
  empty=$(mktemp -d)
  for dir in "$@"; do
    mount --bind "$empty" "$dir"
    if [ -n "$(ls -A "$dir")" ]; then echo "could not hide $dir" >&2; exit 1; fi
  done
  echo "hidden: $*"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
libdir=$(find "$prefix" -name 'libquorvane.so.0' -printf '%h\n' | head -n 1)
test -n "$libdir"
readelf -d "$libdir/libquorvane.so.0" | grep -q 'SONAME.*libquorvane.so.0'

export PKG_CONFIG_LIBDIR=$libdir/pkgconfig
unset PKG_CONFIG_PATH
cc -o "$work/consumer_pc" "$src_dir/consumer.c" $(pkg-config --cflags --libs quorvane)
LD_LIBRARY_PATH=$libdir "$work/consumer_pc" | tee "$work/consumer_pc.out"
# One version everywhere: the installed header, the library, pkg-config.
version=$(pkg-config --modversion quorvane)
grep -qx "header $version library $version" "$work/consumer_pc.out"

cmake -S "$src_dir/consumer_cmake" -B "$work/cmake_build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake_build" >/dev/null
LD_LIBRARY_PATH=$libdir "$work/cmake_build/consumer" | tee "$work/consumer_cmake.out"
grep -qx "package $version" "$work/consumer_cmake.out"

# The installed Python package, when the build set it up.
py_init=$(find "$prefix" -path '*/quorvane/__init__.py' | head -n 1)
if [ -n "$py_init" ]; then
  py_version=$(PYTHONPATH=$(dirname "$(dirname "$py_init")") /usr/bin/python3 -c \
    'import quorvane, quorvane.lowlevel as ll; print(quorvane.__version__, ll.quorvane_version())')
  test "$py_version" = "$version $version"
fi

# The processing core, when the tools are built: a C program against its
# header and pkg-config file alone, and through find_package; it processes a
# scene of the installed program with the band table installed beside the
# library.
if [ -e "$build_dir/tools/quorvane/quorvane" ]; then
  readelf -d "$libdir/libquorvane_l1b.so.0" | grep -q 'SONAME.*libquorvane_l1b.so.0'
  cc -std=c99 -Wall -Wextra -pedantic -Werror -o "$work/consumer_l1b" "$src_dir/consumer_l1b.c" \
     $(pkg-config --cflags --libs quorvane_l1b)
  test "$(pkg-config --modversion quorvane_l1b)" = "$version"
  "$prefix/bin/quorvane" synth -q --scans 3 --out "$work/scene" > "$work/synth.out"
  scene=$(sed -n 1p "$work/synth.out"); legacy=$(sed -n 2p "$work/synth.out")
  LD_LIBRARY_PATH=$libdir "$work/consumer_l1b" "$scene" "$legacy" "$work/core.nc" | tee "$work/consumer_l1b.out"
  grep -qx "core $version" "$work/consumer_l1b.out"
  grep -qx "processed 3 scans of 1285 pixels" "$work/consumer_l1b.out"
  cmake -S "$src_dir/consumer_cmake" -B "$work/cmake_build_l1b" -DCMAKE_PREFIX_PATH="$prefix" -DCONSUMER_L1B=ON \
    >/dev/null
  cmake --build "$work/cmake_build_l1b" >/dev/null
  LD_LIBRARY_PATH=$libdir "$work/cmake_build_l1b/consumer_l1b" | grep -qx "core $version"
fi

# The program and its manual page, when the tools are built: the installed
# program finds the installed library by its run path alone.
if [ -e "$build_dir/tools/quorvane/quorvane" ]; then
  "$prefix/bin/quorvane" --version | grep -q '^quorvane '
  man_page=$prefix/share/man/man1/quorvane.1
  grep -q '^\.TH QUORVANE 1' "$man_page"
  for cmd in demo synth process info; do grep -q "^Usage: quorvane $cmd" "$man_page"; done
  if command -v man > /dev/null; then
    MANWIDTH=80 man -l "$man_page" 2>/dev/null | grep -q 'Exit status: 0 done'
  fi
fi
echo "install test passed"
