#!/usr/bin/env python3
"""Prints the benchmark's results from the runs the driver recorded."""
import argparse
import csv
import json
import os
import platform
import statistics
import subprocess

SETS = {
    "A": "100,000 files of 4 KiB in 100 directories",
    "B": "4 files of 256 MiB",
    "C": "2 sparse files of 1 GiB apparent size, 16 data extents of 1 MiB each",
    "D": "%d files of 0-99 bytes, 500 per directory",
    "E": "%d files of 0-99 bytes, 500 per directory",
    "R": "a copy of %s",
}
ARCHIVE_ID = {"A": 1, "B": 2, "C": 3, "D": 4, "E": 5, "R": 6}
# Median wall-clock ratio fsrestore/tar a set must reach, and the median
# ratio of processor time (user + system of every process of the run).
RATIO_TARGET = {"A": 0.5, "B": 0.75, "D": 0.5, "E": 0.5, "R": 0.7}
CPU_TARGET = {"A": 1.2, "D": 1.2, "E": 1.2, "R": 1.2}
TOOLS = ("fsrestore", "tar")


def mib(kib):
    return kib / 1024.0


def human(n):
    for unit in ("B", "KiB", "MiB", "GiB"):
        if n < 1024 or unit == "GiB":
            return ("%.0f %s" if unit == "B" else "%.1f %s") % (n, unit)
        n /= 1024.0


def strace_summary(path):
    """Total calls and the rows of an strace -c table, most frequent first."""
    rows, total = [], None
    if not os.path.exists(path):
        return None, []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) < 5 or not parts[0].replace(".", "").isdigit():
                continue
            name = parts[-1]
            try:
                calls = int(parts[3])
            except ValueError:
                continue
            if name == "total":
                total = calls
            else:
                rows.append((calls, name, float(parts[1])))
    rows.sort(reverse=True)
    return total, rows


def fs_type(path):
    try:
        return subprocess.run(["findmnt", "-n", "-o", "FSTYPE,SOURCE", "-T", path], capture_output=True,
                              text=True).stdout.strip() or "?"
    except OSError:
        return "?"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--results", required=True)
    ap.add_argument("--bench-dir", required=True)
    ap.add_argument("--rounds", type=int, required=True)
    ap.add_argument("--sets", required=True)
    ap.add_argument("--d-files", type=int, default=500000)
    ap.add_argument("--e-files", type=int, default=200000)
    ap.add_argument("--real-tree", default="/usr/share")
    ap.add_argument("--strace-entries", type=int, default=10000)
    args = ap.parse_args()
    SETS["D"] = SETS["D"] % args.d_files
    SETS["E"] = SETS["E"] % args.e_files
    SETS["R"] = SETS["R"] % args.real_tree
    sets = args.sets.split()

    runs = list(csv.DictReader(open(os.path.join(args.results, "runs.csv"))))

    def select(s, kind, tool=None):
        return [r for r in runs if r["set"] == s and r["kind"] == kind and (tool is None or r["tool"] == tool)]

    def verify(r):
        with open(r["verify_json"]) as f:
            return json.load(f)

    print("=" * 78)
    print("fsrestore vs tar -x  |  %d rounds per tool, alternating  |  %s" % (args.rounds, args.bench_dir))
    print("host: %s, %d CPUs, kernel %s; file system %s; %s" % (
        platform.node(), os.cpu_count(), platform.release(), fs_type(args.bench_dir),
        subprocess.run(["tar", "--version"], capture_output=True, text=True).stdout.splitlines()[0]))
    print("wall clock per run; the target is removed and sync run before each run; caches are not dropped")
    loads = [float(r["load1"]) for r in runs if r["kind"] == "timed" and r.get("load1")]
    if loads:
        print("load average (1 min) at the start of the timed runs: min %.2f, median %.2f, max %.2f" % (
            min(loads), statistics.median(loads), max(loads)))
    if args.rounds < 5:
        print("NOTE: fewer than 5 rounds: indicative only")
    print("=" * 78)

    verdicts = []
    summary = []
    rss = {}
    all_ok = True
    for s in sets:
        print()
        print("Set %s: %s" % (s, SETS[s]))
        pl = os.path.join(args.bench_dir, "stores", s, "afiles", "%d.pl" % ARCHIVE_ID[s])
        tarf = os.path.join(args.bench_dir, "tar", "%s.tar" % s)
        sizes = {t: (os.path.getsize(p) if os.path.exists(p) else 0) for t, p in (("fsrestore", pl), ("tar", tarf))}
        print("  archive size: fsarchive %s, tar %s" % (human(sizes["fsrestore"]), human(sizes["tar"])))

        timed = {t: select(s, "timed", t) for t in TOOLS}
        secs = {t: [float(r["seconds"]) for r in timed[t]] for t in TOOLS}
        for t in TOOLS:
            v = secs[t]
            if v:
                print("  %-9s median %8.3f s   min %8.3f s   max %8.3f s   (%d runs)" % (
                    t, statistics.median(v), min(v), max(v), len(v)))
        # CPU of all threads against wall clock: a tool that waits shows it here.
        cpu_median = {}
        for t in TOOLS:
            cpu = [float(r["user_s"]) + float(r["sys_s"]) for r in timed[t] if r.get("user_s") and r.get("sys_s")]
            if cpu:
                cpu_median[t] = statistics.median(cpu)
            if cpu and len(cpu) == len(secs[t]):
                idle = [w - c for w, c in zip(secs[t], cpu)]
                print("  %-9s CPU (user+sys) median %6.3f s; wall minus CPU median %6.3f s (per run: %s)" % (
                    t, statistics.median(cpu), statistics.median(idle), " ".join("%.2f" % x for x in idle)))
        by_round = {}
        for t in TOOLS:
            for r in timed[t]:
                by_round.setdefault(r["round"], {})[t] = float(r["seconds"])
        ratios = [d["fsrestore"] / d["tar"] for d in by_round.values() if "fsrestore" in d and "tar" in d and d["tar"] > 0]
        ratio = statistics.median(ratios) if ratios else float("nan")
        if ratios:
            print("  ratio fsrestore/tar, wall clock: median %.3f   (per round: %s)" % (
                ratio, " ".join("%.2f" % x for x in ratios)))
        cpu_round = {}
        for t in TOOLS:
            for r in timed[t]:
                if r.get("user_s") and r.get("sys_s"):
                    cpu_round.setdefault(r["round"], {})[t] = float(r["user_s"]) + float(r["sys_s"])
        cpu_ratios = [d["fsrestore"] / d["tar"] for d in cpu_round.values()
                      if "fsrestore" in d and "tar" in d and d["tar"] > 0]
        cpu_ratio = statistics.median(cpu_ratios) if cpu_ratios else float("nan")
        if cpu_ratios:
            print("  ratio fsrestore/tar, processor time (user+sys): median %.3f   (per round: %s)" % (
                cpu_ratio, " ".join("%.2f" % x for x in cpu_ratios)))

        # Correctness of every run, both tools.
        bad = []
        mode_mt = {}
        for r in select(s, "timed") + select(s, "strace"):
            v = verify(r)
            if r["rc"] != "0" or not v["ok"]:
                bad.append("%s %s round %s: exit %s, %s" % (r["tool"], r["kind"], r["round"], r["rc"],
                                                           "verified" if v["ok"] else "WRONG TREE (%s)" % ", ".join(v["examples"][:3])))
            mode_mt.setdefault(r["tool"], (v["mode_mismatch"], v["mtime_mismatch"], v.get("mtime_subsecond_only", 0)))
        one = verify((select(s, "timed") or select(s, "strace"))[0])
        if s == "R":
            print("  entries: %d files, %d directories, %d symbolic links" % (
                one["files"], one.get("directories", 0), one.get("links", 0)))
        for t in TOOLS:
            user = [float(r["user_s"]) for r in timed[t] if r.get("user_s")]
            system = [float(r["sys_s"]) for r in timed[t] if r.get("sys_s")]
            if user and system and one["entries_source"]:
                print("  %-9s per entry: user %.2f us, system %.2f us (medians)" % (
                    t, statistics.median(user) * 1e6 / one["entries_source"],
                    statistics.median(system) * 1e6 / one["entries_source"]))
        if bad:
            all_ok = False
            print("  VERIFICATION FAILED:")
            for b in bad:
                print("    " + b)
        else:
            print("  verified: every run exit 0; %d entries, all paths/types/sizes/link targets equal%s; "
                  "%d files compared with cmp per run" % (
                      one["entries_source"], ", modes and modification times too" if one.get("strict") else "",
                      one["sampled"]))
        for t in TOOLS:
            if t in mode_mt:
                print("    %-9s (not judged) entries with another mode: %d, another mtime second: %d, "
                      "same second but other sub-second part: %d" % (t, *mode_mt[t]))

        # Allocation of the restored files.
        if s == "C":
            print("  allocated blocks of the restored sparse files (stat %b, 512-byte blocks; KiB = du -k):")
            alloc = {}
            for t in TOOLS:
                rr = select(s, "timed", t)
                if not rr:
                    continue
                v = verify(rr[-1])
                alloc[t] = v["restored_blocks_total"]
                per = ", ".join("%s %d" % (k, b) for k, b in sorted(v.get("restored_blocks", {}).items()))
                print("    %-9s %8d blocks = %7d KiB   (%s)" % (t, alloc[t], alloc[t] // 2, per))
            src_blocks = one["source_blocks_total"]
            print("    %-9s %8d blocks = %7d KiB   (16 MiB of data per file = 32768 blocks)" % ("source", src_blocks, src_blocks // 2))
            if len(alloc) == 2:
                ok = alloc["fsrestore"] <= alloc["tar"]
                verdicts.append(("C sparse allocation fsrestore <= tar", ok,
                                 "%d vs %d blocks" % (alloc["fsrestore"], alloc["tar"])))

        # System calls per restored entry.
        per_call = {}
        st_any = select(s, "strace")
        print("  system calls per restored entry (strace -f -c, one extra run each, %s):" % (
            "the whole set" if s in ("B", "C") else "on a subset: the first %d entries of the set in name order" % (
                verify(st_any[0])["entries_source"] if st_any else args.strace_entries)))
        if st_any and s not in ("B", "C"):
            v = verify(st_any[0])
            print("    subset: %d files, %d directories, %d symbolic links" % (
                v["files"], v.get("directories", 0), v.get("links", 0)))
        for t in TOOLS:
            total, rows = strace_summary(os.path.join(args.results, "strace-%s-%s.txt" % (s, t)))
            st = select(s, "strace", t)
            entries = verify(st[0])["entries_restored"] if st else 0
            if total is None or not entries:
                print("    %-9s n/a" % t)
                continue
            top = ", ".join("%s %d" % (n, c) for c, n, _ in rows[:6])
            print("    %-9s %9.1f   (%d calls / %d entries; top: %s)" % (t, total / entries, total, entries, top))
            per_call.setdefault(s, {})[t] = total / entries

        # Peak memory over the timed runs.
        for t in TOOLS:
            v = [int(r["maxrss_kib"]) for r in timed[t] if r["maxrss_kib"]]
            if v:
                rss[(s, t)] = max(v)
        if (s, "fsrestore") in rss:
            print("  peak RSS (/usr/bin/time -v, max over rounds): fsrestore %.1f MiB, tar %.1f MiB" % (
                mib(rss[(s, "fsrestore")]), mib(rss.get((s, "tar"), 0))))
        if ratios and s in RATIO_TARGET:
            verdicts.append(("%s median wall-clock ratio fsrestore/tar at most %.2f" % (s, RATIO_TARGET[s]),
                             ratio <= RATIO_TARGET[s], "median ratio %.3f" % ratio))
        if s in CPU_TARGET and cpu_ratios:
            verdicts.append(("%s median processor-time ratio fsrestore/tar at most %.1f" % (s, CPU_TARGET[s]),
                             cpu_ratio <= CPU_TARGET[s],
                             "median ratio %.3f (medians %.2f s vs %.2f s)" % (
                                 cpu_ratio, cpu_median.get("fsrestore", 0), cpu_median.get("tar", 0))))
        per_us = {}
        for t in TOOLS:
            user = [float(r["user_s"]) for r in timed[t] if r.get("user_s")]
            system = [float(r["sys_s"]) for r in timed[t] if r.get("sys_s")]
            if user and system and one["entries_source"]:
                per_us[t] = (statistics.median(user) * 1e6 / one["entries_source"],
                             statistics.median(system) * 1e6 / one["entries_source"])
        summary.append((s, ratio, cpu_ratio, per_us, per_call.get(s, {})))
        rss.setdefault(("size", s), sizes["fsrestore"])
        rss.setdefault(("entries", s), one["entries_source"])

    if ("A", "fsrestore") in rss and ("B", "fsrestore") in rss:
        a, b = rss[("A", "fsrestore")], rss[("B", "fsrestore")]
        sa, sb = rss[("size", "A")], rss[("size", "B")]
        print()
        print("Memory against archive size (fsrestore peak RSS):")
        for x in sets:
            if (x, "fsrestore") in rss:
                print("  set %s: archive %9s, %6d entries -> peak RSS %.1f MiB" % (
                    x, human(rss[("size", x)]), rss[("entries", x)], mib(rss[(x, "fsrestore")])))
        # Independent of size: the larger archive may not need memory in
        # proportion to its size; allow 25% + 16 MiB of noise between the sets.
        ok = b <= a * 1.25 + 16 * 1024 if sb >= sa else a <= b * 1.25 + 16 * 1024
        ea, eb = rss[("entries", "A")], rss[("entries", "B")]
        if ea > eb and a > b + 4 * 1024:
            print("  note: peak RSS grows with the number of entries: %.0f bytes per extra entry (A against B)" % (
                (a - b) * 1024.0 / (ea - eb)))
        verdicts.append(("memory independent of archive size (B vs A within 25% + 16 MiB)", ok,
                         "%.1f MiB vs %.1f MiB for archives of %s and %s" % (mib(b), mib(a), human(sb), human(sa))))

    print()
    print("Summary (medians; per entry: user/system microseconds, system calls)")
    print("  %-3s %6s %6s   %-22s %-22s %8s %8s" % ("set", "wall", "cpu", "fsrestore us u/s", "tar us u/s",
                                                   "calls fs", "tar"))
    for s, w, c, us, calls in summary:
        def pair(t):
            return "%.2f / %.2f" % us[t] if t in us else "n/a"
        def num(t):
            return "%.1f" % calls[t] if t in calls else "n/a"
        print("  %-3s %6.3f %6.3f   %-22s %-22s %8s %8s" % (s, w, c, pair("fsrestore"), pair("tar"),
                                                         num("fsrestore"), num("tar")))

    print()
    print("Targets:")
    for name, ok, detail in verdicts:
        print("  [%s] %s: %s" % ("met " if ok else "MISS", name, detail))
    if not all_ok:
        print("  [FAIL] some runs failed or restored a wrong tree: the figures are not valid")
    print("raw data: %s" % args.results)


if __name__ == "__main__":
    main()
