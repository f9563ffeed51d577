"""Many scenes on a Dask distributed cluster, one scene per task.

The library keeps one scene's state per process, so the workers must be
processes with one thread each; a scene runs in a worker exactly as
quorvane.process runs it, and its product is written as the program
writes it (a temporary name in the output directory, renamed when
complete).  A failing scene is returned as its exception; the worker
lives on, since no library call that ends the process is reachable
(calibration tables are checked non-fatally before they are loaded).
"""

import os
import uuid

from . import product
from ._process import process

_WRITE_OPTIONS = ("deflate",)


def product_name(scene):
    """The product file name of a scene: <scene name without .nc>.L1B.nc."""
    name = os.path.basename(os.fspath(scene))
    if name.endswith(".nc"):
        name = name[:-3]
    return name + ".L1B.nc"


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
    write = {k: options.pop(k) for k in _WRITE_OPTIONS if k in options}
    try:
        os.makedirs(os.path.dirname(out_path), exist_ok=True)
        ds = process(scene, cal=cal, caltable=caltable, **options)
        return product.write_product(ds, out_path, **write)
    except Exception as exc:
        return exc


def process_scenes(client, scenes, out_dir, cal=None, caltable=None, **options):
    """Processes scenes on the workers of a distributed.Client, one scene
    per task, into out_dir/<scene name without .nc>.L1B.nc.

    client    distributed.Client whose workers are processes with one
              thread each (else ValueError)
    scenes    paths of Level-1A scenes; every path (and cal, caltable,
              out_dir) must name the same file on every worker: relative
              paths are made absolute here, on the client
    cal, caltable, options  as for quorvane.process (exactly one of cal and
              caltable); deflate (1) as for product.write_product

    Returns a list in the order of scenes: the product's path for a scene
    done, or the exception that stopped it (QuorvaneError, OSError, ...,
    or the scheduler's error if its worker was lost).  A failed scene
    leaves no product.  Raises ValueError before any work for a client
    with unsuitable workers, for two scenes that would write the same
    product, for a product that would replace one of the scenes, or without exactly
    one of cal and caltable."""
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
    check_client(client)
    batch = uuid.uuid4().hex[:8]
    futures = [client.submit(_one_scene, s, o, cal, caltable, dict(options), pure=False,
                             key=f"quorvane-{os.path.basename(s)}-{batch}-{i}")
               for i, (s, o) in enumerate(zip(scenes, outs))]
    results = []
    for f in futures:
        try:
            results.append(f.result())
        except Exception as exc:     # the task itself was lost (worker died, cancelled)
            results.append(exc)
    return results
