"""Finds and opens libquorvane (cffi, ABI mode: no compiler at import).

Search order, first hit wins:
  1. $QUORVANE_LIBRARY, a path to the shared library;
  2. LIBRARY in quorvane/_config.py, written by the build (absolute path of
     the build tree's library) or by `cmake --install` (path relative to the
     installed package, so a moved prefix keeps working);
  3. the dynamic loader's default search for libquorvane.so.0.
"""

import os

import cffi

from . import _cdef

SONAME = "libquorvane.so.0"

ffi = cffi.FFI()
ffi.cdef(_cdef.CDEF)


def _configured_path():
    try:
        from . import _config
    except ImportError:
        return None
    path = getattr(_config, "LIBRARY", None)
    if not path:
        return None
    if not os.path.isabs(path):
        path = os.path.normpath(os.path.join(os.path.dirname(_config.__file__), path))
    return path


def _candidates():
    env = os.environ.get("QUORVANE_LIBRARY")
    if env:
        # An explicit choice is never silently replaced by another library.
        return [("$QUORVANE_LIBRARY", env)]
    found = []
    configured = _configured_path()
    if configured:
        found.append(("quorvane/_config.py", configured))
    found.append(("the dynamic loader", SONAME))
    return found


def _open():
    tried = []
    for origin, path in _candidates():
        try:
            return ffi.dlopen(path), path
        except OSError as exc:
            tried.append(f"{path} (from {origin}): {exc}")
    raise OSError("cannot load libquorvane; tried:\n  " + "\n  ".join(tried) +
                  "\nset QUORVANE_LIBRARY to the path of libquorvane.so.0")


lib, path = _open()


def has_symbol(name):
    try:
        getattr(lib, name)
    except AttributeError:
        return False
    return True


# A library older than the table check (0.1.0 builds before it) has no symbol;
# read_caltable then refuses to run rather than risk ending the process.
HAVE_CHECK_CALTABLE = has_symbol("quorvane_check_caltable")
