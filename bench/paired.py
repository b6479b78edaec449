"""Whole-process time of a command against cp of the same file, in pairs: merge, cp, merge, cp, ...
so that a busy stretch of the machine stretches both sides of a pair alike. Prints JSON: the
median of the pair ratios and of the pair differences, and the medians of each side. (Peak memory
is run.sh's, through /usr/bin/time: wait4 here would report this script's own size.)

    /usr/bin/python3 paired.py RUNS WARMUP IN CP_OUT -- COMMAND... [--- OTHER...]

With "--- OTHER...", the other side of each pair is that command instead of cp ("cp" in the output
stands for it).

Each run is one posix_spawn and wait4 (no shell); the command's standard output goes to /dev/null.
Before each run, and outside its time, the file system's pending writes are put on disk (sync):
cp leaves its output to be written back, which ext4 starts at once when cp replaces an older
file, and a merge's flush before its rename would otherwise wait for that too, a cost of cp's
charged to the merge (15 ms of 96 at 65,000 trades).
"""

import json
import os
import statistics
import sys
import time


def run(argv):
    """Wall milliseconds of one run."""
    os.sync()
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        start = time.perf_counter_ns()
        pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1)])
        _, status = os.waitpid(pid, 0)
        elapsed = (time.perf_counter_ns() - start) / 1e6
    finally:
        os.close(devnull)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("failed: %s" % " ".join(argv))
    return elapsed


def main():
    runs, warmup, source, cp_out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
    command = sys.argv[sys.argv.index("--") + 1:]
    cp = ["/bin/cp", source, cp_out]
    if "---" in command:
        cp = command[command.index("---") + 1:]
        command = command[:command.index("---")]
    for _ in range(warmup):
        run(command)
        run(cp)
    ratios, merge_ms, cp_ms = [], [], []
    for _ in range(runs):
        m = run(command)
        c = run(cp)
        ratios.append(m / c)
        merge_ms.append(m)
        cp_ms.append(c)
    print(json.dumps({
        "ratio_median": statistics.median(ratios),
        "ratio_min": min(ratios),
        "ratio_max": max(ratios),
        "command_median_ms": statistics.median(merge_ms),
        "cp_median_ms": statistics.median(cp_ms),
        "difference_median_ms": statistics.median(m - c for m, c in zip(merge_ms, cp_ms)),
    }))


if __name__ == "__main__":
    main()
