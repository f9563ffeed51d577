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
