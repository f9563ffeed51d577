"""Wall time of quorvane.distributed.process_scenes for SCENES on a Dask
LocalCluster of as many one-thread worker processes as scenes, the cluster
started before the clock runs.
    python3 bench/dask_scenes.py OUT_DIR CAL SCENE...
Prints "SECONDS" and fails if any scene fails."""
import sys
import time

from dask.distributed import Client, LocalCluster

from quorvane.distributed import process_scenes


def main(out_dir, cal, scenes):
    with LocalCluster(n_workers=len(scenes), threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        t0 = time.perf_counter()
        results = process_scenes(client, scenes, out_dir, cal=cal)
        seconds = time.perf_counter() - t0
    failed = [r for r in results if isinstance(r, Exception)]
    if failed:
        print(f"{len(failed)} scenes failed: {failed[0]!r}", file=sys.stderr)
        return 1
    print(f"{seconds:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3:]))
