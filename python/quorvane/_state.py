"""Process-wide guard of the library's module state.

The library keeps one scene per service per process in static storage and
is not reentrant.  Every low-level call goes through LOCK; a scene run by
the processing core (quorvane.process) holds every service until it ends,
one started through quorvane.lowlevel's stray-light entries holds its own,
and starting another scene on a busy service raises BusyError instead of
silently dropping or mixing the first.
"""

import os
import threading

from .errors import BusyError

LEGACY = "legacy calibration (calibrate_l1a)"
TABLE = "calibration table (read_caltable, l1b_rad)"
STRAY_FULL = "stray-light window, full resolution"
STRAY_SUB = "stray-light window, subsampled"

LOCK = threading.RLock()


class _Service:
    __slots__ = ("name", "owner", "lowlevel_left", "lowlevel_short")

    def __init__(self, name):
        self.name = name
        self.owner = None          # description of the high-level scene holding it
        self.lowlevel_left = 0     # calls still due in a window started through lowlevel
        self.lowlevel_short = False


SERVICES = {n: _Service(n) for n in (LEGACY, TABLE, STRAY_FULL, STRAY_SUB)}

# Last scene keys (syear, sday, smsec) given to calibrate_l1a and l1b_rad:
# a scene whose keys equal them would not reload the file or rebuild the
# knee tables, so process() forces that first.
legacy_keys = None
table_keys = None
# (path given, realpath, st_dev, st_ino, st_size, st_mtime_ns) of the loaded table.
table_loaded = None
table_loader = None


def check_table(path, loaded_by_core_too=True):
    """Refuses a table other than the one this process loaded: the library
    keeps the first and would calibrate with it, silently.  The core
    refuses one itself after a table its own run loaded
    (loaded_by_core_too=False leaves that case to it)."""
    from .errors import CalibrationTableError
    with LOCK:
        if table_loaded is None or (table_loader == "core" and not loaded_by_core_too):
            return
        try:
            st = os.stat(path)
            same = (os.path.realpath(path), st.st_dev, st.st_ino, st.st_size,
                    st.st_mtime_ns) == table_loaded[1:]
        except OSError:
            same = False
    if not same:
        raise CalibrationTableError(
            f"calibration table {path}: the table {table_loaded[0]} is already loaded in this "
            "process (changed since, or another file) and the library loads one table per "
            "process; use a new process for another table", status=4, function="read_caltable")


def note_table(path, loader):
    """Records the first table loaded in this process (the library keeps
    it) and who loaded it: "core" (a run) or "lowlevel"."""
    global table_loaded, table_loader
    with LOCK:
        if table_loaded is None:
            table_loader = loader
            st = os.stat(path)
            table_loaded = (path, os.path.realpath(path), st.st_dev, st.st_ino, st.st_size,
                            st.st_mtime_ns)


def _busy(service, by):
    return BusyError(
        f"a scene is already in progress on the {service.name} in this process ({by}); "
        "the library keeps one scene per service per process: finish that scene first, or "
        "process scenes in separate processes (one thread each)")


def ensure_free(name):
    """Raises BusyError if a high-level scene holds the service (lowlevel calls)."""
    s = SERVICES[name]
    if s.owner is not None:
        raise _busy(s, s.owner)


class claim:
    """Holds services for one scene; refuses any that is busy."""

    def __init__(self, names, description):
        self.names = [n for n in names if n is not None]
        self.description = description

    def __enter__(self):
        with LOCK:
            for n in self.names:
                s = SERVICES[n]
                if s.owner is not None:
                    raise _busy(s, s.owner)
                if s.lowlevel_left > 0:
                    raise _busy(s, f"started through quorvane.lowlevel, {s.lowlevel_left} "
                                   "calls to go; finish it or call quorvane.lowlevel.end_scene()")
            for n in self.names:
                SERVICES[n].owner = self.description
        return self

    def __exit__(self, *exc):
        with LOCK:
            for n in self.names:
                SERVICES[n].owner = None
        return False


def _after_fork_in_child():
    # A forked child has one thread: a lock or claim held by another thread
    # of the parent can never be released there.
    global LOCK
    LOCK = threading.RLock()
    for s in SERVICES.values():
        s.owner = None
        s.lowlevel_left = 0


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)
