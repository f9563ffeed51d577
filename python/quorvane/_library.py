"""Finds and opens libquorvane and its processing core libquorvane_l1b
(cffi, ABI mode: no compiler at import).

Search order for each, first hit wins:
  1. $QUORVANE_LIBRARY ($QUORVANE_L1B_LIBRARY for the core), a path to the
     shared library;
  2. LIBRARY (L1B_LIBRARY) in quorvane/_config.py, written by the build
     (absolute path of the build tree's library) or by `cmake --install`
     (path relative to the installed package, so a moved prefix keeps
     working);
  3. the dynamic loader's default search for the SONAME.

libquorvane is opened at import; the core on first use (quorvane.process,
open_scene), so the low-level binding works without it.  The core needs
libquorvane.so.0 and gets the copy already loaded here: the loader matches
it by SONAME, so the package and the core share one library state.
"""

import os
import threading

import cffi

from . import _cdef, _cdef_l1b

SONAME = "libquorvane.so.0"
L1B_SONAME = "libquorvane_l1b.so.0"

ffi = cffi.FFI()
ffi.cdef(_cdef.CDEF)
ffi.cdef(_cdef_l1b.CDEF)


def _configured_path(key):
    try:
        from . import _config
    except ImportError:
        return None
    path = getattr(_config, key, None)
    if not path:
        return None
    if not os.path.isabs(path):
        path = os.path.normpath(os.path.join(os.path.dirname(_config.__file__), path))
    return path


def _candidates(env_name, key, soname):
    env = os.environ.get(env_name)
    if env:
        # An explicit choice is never silently replaced by another library.
        return [(f"${env_name}", env)]
    found = []
    configured = _configured_path(key)
    if configured:
        found.append(("quorvane/_config.py", configured))
    found.append(("the dynamic loader", soname))
    return found


def _open(env_name, key, soname):
    tried = []
    for origin, path in _candidates(env_name, key, soname):
        try:
            return ffi.dlopen(path), path
        except OSError as exc:
            tried.append(f"{path} (from {origin}): {exc}")
    raise OSError(f"cannot load {soname.split('.so')[0]}; tried:\n  " + "\n  ".join(tried) +
                  f"\nset {env_name} to the path of {soname}")


lib, path = _open("QUORVANE_LIBRARY", "LIBRARY", SONAME)

_core = None
_core_lock = threading.Lock()


def core():
    """The processing core, opened on first call (OSError naming what was tried)."""
    global _core
    with _core_lock:
        if _core is None:
            _core = _open("QUORVANE_L1B_LIBRARY", "L1B_LIBRARY", L1B_SONAME)
        return _core[0]


def has_symbol(name, library=None):
    try:
        getattr(lib if library is None else library, name)
    except AttributeError:
        return False
    return True


# A library older than the table check (0.1.0 builds before it) has no symbol;
# read_caltable then refuses to run rather than risk ending the process.
HAVE_CHECK_CALTABLE = has_symbol("quorvane_check_caltable")
