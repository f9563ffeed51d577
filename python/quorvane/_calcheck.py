"""A calibration file or table checked once, by the core, before work is
sent elsewhere (quorvane.distributed): quorvane_l1b_info applies
libquorvane's checks and reads the file in a child process."""

import os
import threading

import cffi

from ._library import core, ffi
from .errors import core_error

MESSAGE_SIZE = 4096

_libc_ffi = cffi.FFI()
_libc_ffi.cdef("int fflush(void *stream);")
_libc = _libc_ffi.dlopen(None)
_stdout_lock = threading.Lock()


def _info_quietly(path):
    """quorvane_l1b_info(path) with its summary (standard output) discarded."""
    message = ffi.new("char[]", MESSAGE_SIZE)
    with _stdout_lock:
        _libc.fflush(_libc_ffi.NULL)
        saved = os.dup(1)
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            try:
                os.dup2(devnull, 1)
            finally:
                os.close(devnull)
            try:
                status = core().quorvane_l1b_info(os.fsencode(path), message, MESSAGE_SIZE)
            finally:
                _libc.fflush(_libc_ffi.NULL)
        finally:
            os.dup2(saved, 1)
            os.close(saved)
    return status, ffi.string(message).decode(errors="replace")


def check(cal, caltable):
    """None when the calibration file (cal) or table passes the checks of
    a run; else the exception a run would raise for it."""
    if caltable is not None:
        from .lowlevel import check_caltable
        problem = check_caltable(caltable)
        if problem is None:
            return None
        return core_error(4, f"calibration table {caltable}: {problem}", legacy=False)
    status, message = _info_quietly(cal)
    if status == 0:
        return None
    return core_error(4, message, legacy=True)
