"""The calibration file or table (and the station file and band table) of a
batch checked once, by the core, before work is sent elsewhere
(quorvane.distributed).

The check is the start of a real run of the core on one scene of the batch,
cancelled at its first scan: the core has then opened and checked the
scene, the calibration file or table and the other files every scene
shares, and reports a failure of these with the status and message each
scene's run would give.  It runs in a child interpreter, because the
library keeps the first calibration table a process loads.
"""

import json
import os
import subprocess
import sys
import tempfile

from .errors import core_error

# Statuses of files every scene of the batch shares: calibration, station
# file, band table.
SHARED = (4, 5, 8)
TRIES = 3     # scenes tried when the first ones fail their own checks

_CHILD = r"""
import json, sys
from quorvane import _process
from quorvane._library import core, ffi
scene, out, cal, caltable, options = json.loads(sys.argv[1])
o = _process._Options(scene, out, cal, caltable, options)
stop = ffi.callback("int(void *, int, int)", lambda user, done, total: 1)
message = ffi.new("char[]", _process.MESSAGE_SIZE)
status = core().quorvane_l1b_process(o.c, stop, ffi.NULL, ffi.NULL, ffi.NULL, message,
                                     _process.MESSAGE_SIZE)
print(json.dumps([status, ffi.string(message).decode(errors="replace")]))
"""


def _first_look(scene, cal, caltable, options):
    with tempfile.TemporaryDirectory(prefix="quorvane-check-") as d:
        args = [os.fspath(scene), os.path.join(d, "check.L1B.nc"), cal, caltable,
                {k: v for k, v in options.items() if k not in ("progress", "quicklook")}]
        # This package, wherever it was imported from.
        here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(
            [here] + [p for p in [os.environ.get("PYTHONPATH")] if p]))
        r = subprocess.run([sys.executable, "-c", _CHILD, json.dumps(args, default=os.fspath)],
                           env=env, capture_output=True, text=True, timeout=600)
    if r.returncode != 0:
        raise RuntimeError(f"quorvane: the check of the batch's files failed: {r.stderr.strip()}")
    return json.loads(r.stdout.strip().splitlines()[-1])


def check(scenes, cal, caltable, options):
    """None when the files every scene shares pass the core's checks (or no
    scene got far enough to tell); else the exception each scene's run
    would raise for them."""
    for scene in scenes[:TRIES]:
        status, message = _first_look(scene, cal, caltable, options)
        if status in SHARED:
            return core_error(status, message, legacy=cal is not None)
        if status in (0, 130):
            return None
    return None
