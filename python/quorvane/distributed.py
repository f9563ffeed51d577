"""Many scenes on a Dask distributed cluster, one scene per task.

The library keeps one scene's state per process, so the workers must be
processes with one thread each; a scene runs in a worker through the
processing core exactly as `quorvane process` runs it, and the core writes
its product as the program does (a temporary name in the output
directory, renamed when complete; a temporary that a killed run left
there is removed by the next run writing that product).  A failing scene
is returned as its exception, with the core's status and message; the
worker lives on, since no library call that ends the process is reachable
(calibration tables are checked non-fatally before they are loaded).
"""

import os
import tempfile
import uuid

from . import _calcheck
from ._process import check_options, process, product_name
from .errors import QuorvaneError

def check_client(client):
    """Raises ValueError unless every worker of client is a process of its
    own with one thread.  Returns {worker address: pid}."""
    workers = client.scheduler_info()["workers"]
    if not workers:
        raise ValueError("the Dask client has no workers")
    threaded = {a: w["nthreads"] for a, w in workers.items() if w["nthreads"] != 1}
    if threaded:
        raise ValueError(
            "quorvane needs Dask workers with one thread each (the library keeps one scene's "
            "state per process); workers with several threads: " +
            ", ".join(f"{a} ({n} threads)" for a, n in sorted(threaded.items())) +
            "; start them with --nthreads 1 (LocalCluster: threads_per_worker=1, processes=True)")
    pids = client.run(os.getpid)
    shared = sorted(a for a, p in pids.items() if list(pids.values()).count(p) > 1)
    if shared:
        raise ValueError("quorvane needs each Dask worker in a process of its own (the library "
                         "keeps one scene's state per process); workers sharing a process: " +
                         ", ".join(shared) + " (LocalCluster: processes=True)")
    return pids


def _one_scene(scene, out_path, cal, caltable, options):
    """A task: processes one scene into out_path; returns the path or the
    exception (as data, so that one bad scene fails alone)."""
    try:
        os.makedirs(os.path.dirname(out_path), exist_ok=True)
        process(scene, cal=cal, caltable=caltable, out=out_path, **options).close()
        return out_path
    except Exception as exc:
        return exc


def process_scenes(client, scenes, out_dir, cal=None, caltable=None, progress=False,
                   **options):
    """Processes scenes on the workers of a distributed.Client, one scene
    per task, into out_dir/<scene name without .nc>.L1B.nc.

    client    distributed.Client whose workers are processes with one
              thread each (else ValueError)
    scenes    paths of Level-1A scenes; every path (and cal, caltable,
              out_dir) must name the same file on every worker: relative
              paths are made absolute here, on the client
    cal, caltable, options  as for quorvane.process (exactly one of cal and
              caltable)
    progress  True: a tqdm bar of the scenes finished (when tqdm is
              installed); a callable progress(done, total, scene, result) is
              called as each scene finishes

    The options, and the files every scene shares (calibration file or
    table, station file, band table), are checked once here, by the core,
    before any work is sent: a bad option raises OptionError; a bad shared
    file makes every scene's result the error its run would give, with
    nothing sent to the workers.  (The files are checked by a run of the
    core on the first scene, in a child process, stopped at its first scan.)

    Returns a list in the order of scenes: the product's path for a scene
    done, or the exception that stopped it (a QuorvaneError with the core's
    .status and message, OSError, ..., or the scheduler's error if its
    worker was lost).  A failed scene leaves no product.  Raises ValueError
    before any work for a client with unsuitable workers, for two scenes
    that would write the same product, for a product that would replace one
    of the scenes, or without exactly one of cal and caltable."""
    if (cal is None) == (caltable is None):
        raise ValueError("give exactly one of cal (legacy calibration file) and caltable")
    scenes = [os.path.abspath(os.fspath(s)) for s in scenes]
    out_dir = os.path.abspath(os.fspath(out_dir))
    outs = [os.path.join(out_dir, product_name(s)) for s in scenes]
    seen, inputs = {}, set(scenes)
    for s, o in zip(scenes, outs):
        if o in seen:
            raise ValueError(f"scenes {seen[o]} and {s} would both write {o}")
        if o in inputs:
            raise ValueError(f"the product of scene {s} would replace the scene {o}")
        seen[o] = s
    cal = os.path.abspath(os.fspath(cal)) if cal is not None else None
    caltable = os.path.abspath(os.fspath(caltable)) if caltable is not None else None
    # The option check needs an output; out_dir is made only when work is
    # sent, so a path in the temporary directory stands in for it.
    check_options(scenes[0] if scenes else "",
                  os.path.join(tempfile.gettempdir(), f"quorvane-check-{uuid.uuid4().hex}.nc"),
                  cal, caltable, options)
    check_client(client)
    if not scenes:
        return []
    problem = _calcheck.check(scenes, cal, caltable, options)
    if problem is not None:
        return [problem] * len(scenes)
    batch = uuid.uuid4().hex[:8]
    futures = [client.submit(_one_scene, s, o, cal, caltable, dict(options), pure=False,
                             key=f"quorvane-{os.path.basename(s)}-{batch}-{i}")
               for i, (s, o) in enumerate(zip(scenes, outs))]
    index = {f.key: i for i, f in enumerate(futures)}
    results = [None] * len(futures)
    bar = _bar(progress, len(futures))
    try:
        from distributed import as_completed
        for done, f in enumerate(as_completed(futures), 1):
            i = index[f.key]
            try:
                results[i] = f.result()
            except Exception as exc:     # the task itself was lost (worker died, cancelled)
                results[i] = exc
            if callable(progress):
                progress(done, len(futures), scenes[i], results[i])
            elif bar is not None:
                bar.update(1)
    finally:
        if bar is not None:
            bar.close()
    return results


def _bar(progress, total):
    if not progress or callable(progress):
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=total, unit="scene", desc="scenes", leave=False)


def summary(results, scenes):
    """A report of process_scenes' results: "N of M scenes done", then one
    line per scene that failed, "<scene>: status S: <message>" (the core's
    status and message), so that no failure goes without its reason."""
    failed = [(os.fspath(s), r) for s, r in zip(scenes, results) if not isinstance(r, str)]
    lines = [f"{len(results) - len(failed)} of {len(results)} scenes done"]
    for scene, r in failed:
        if isinstance(r, QuorvaneError):
            lines.append(f"{scene}: status {r.status}: {r}")
        else:
            lines.append(f"{scene}: {type(r).__name__}: {r}")
    return "\n".join(lines)
