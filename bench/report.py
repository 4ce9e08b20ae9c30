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
    "L": "a copy of %s with POSIX ACLs (an access ACL on about 1 file in 10, a default ACL on about 1 directory in 10)",
}
ARCHIVE_ID = {"A": 1, "B": 2, "C": 3, "D": 4, "E": 5, "R": 6, "L": 7}
TOOLS = ("fsrestore", "tar", "bsdtar")
PEERS = ("tar", "bsdtar")
MEASURES = {"wall": "wall-clock", "cpu": "processor-time"}
# Bounds on the median of the per-round ratios fsrestore/peer, by set, peer
# and measure (processor time: user + system of every process of the run).
REAL_TREE_TARGETS = {("tar", "wall"): 0.6, ("tar", "cpu"): 1.2, ("bsdtar", "wall"): 0.45, ("bsdtar", "cpu"): 0.8}
SMALL_FILE_TARGETS = {("tar", "wall"): 0.45, ("tar", "cpu"): 1.1}
TARGETS = {
    "A": {("tar", "wall"): 0.5, ("tar", "cpu"): 1.2},
    "B": {("tar", "wall"): 0.75},
    "D": SMALL_FILE_TARGETS,
    "E": SMALL_FILE_TARGETS,
    "R": REAL_TREE_TARGETS,
    "L": REAL_TREE_TARGETS,
}


def mib(kib):
    return kib / 1024.0


def human(n):
    for unit in ("B", "KiB", "MiB", "GiB"):
        if n < 1024 or unit == "GiB":
            return ("%.0f %s" if unit == "B" else "%.1f %s") % (n, unit)
        n /= 1024.0


def median(values):
    return statistics.median(values) if values else float("nan")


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


def first_line(cmd):
    try:
        out = subprocess.run(cmd, capture_output=True, text=True).stdout.splitlines()
    except OSError:
        return "?"
    return out[0] if out else "?"


def read_commands(results):
    """(set, tool) -> the command line the driver ran; tool "archive" has the
    lines that wrote the archives."""
    commands = {}
    path = os.path.join(results, "commands.tsv")
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                s, tool, cmd = line.rstrip("\n").split("\t", 2)
                commands.setdefault((s, tool), []).append(cmd)
    return commands


def timings(rows):
    """Per round: wall, user, system and processor seconds of one tool."""
    out = {}
    for r in rows:
        if r.get("user_s") and r.get("sys_s"):
            user, system = float(r["user_s"]), float(r["sys_s"])
            out[r["round"]] = {"wall": float(r["seconds"]), "user": user, "sys": system, "cpu": user + system}
    return out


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
    SETS["L"] = SETS["L"] % args.real_tree
    sets = args.sets.split()

    runs = list(csv.DictReader(open(os.path.join(args.results, "runs.csv"))))
    commands = read_commands(args.results)

    def select(s, kind, tool=None):
        return [r for r in runs if r["set"] == s and r["kind"] == kind and (tool is None or r["tool"] == tool)]

    def verify(r):
        with open(r["verify_json"]) as f:
            return json.load(f)

    print("=" * 78)
    print("fsrestore vs tar -x and bsdtar -x  |  %d rounds, the three tools in turn  |  %s" % (
        args.rounds, args.bench_dir))
    print("host: %s, %d CPUs, kernel %s; file system %s" % (
        platform.node(), os.cpu_count(), platform.release(), fs_type(args.bench_dir)))
    print("peers: %s; %s" % (first_line(["tar", "--version"]), first_line(["bsdtar", "--version"]).split(" zlib/")[0]))
    print("wall clock per run; the target is removed and sync run before each run; caches are not dropped")
    loads = [float(r["load1"]) for r in runs if r["kind"] == "timed" and r.get("load1")]
    if loads:
        print("load average (1 min) at the start of the timed runs: min %.2f, median %.2f, max %.2f" % (
            min(loads), statistics.median(loads), max(loads)))
    if args.rounds < 5:
        print("NOTE: fewer than 5 rounds: indicative only")
    # The same command lines for every set but the ACL set: print each
    # distinct form once, with the sets that ran it.
    print("command lines (ARCHIVE, TREE, TARGET, JOB, STORE stand for each run's paths):")
    for tool in ("archive",) + TOOLS:
        forms = {}
        for s in sets:
            for cmd in commands.get((s, tool), []):
                forms.setdefault(cmd, []).append(s)
        for cmd, on in forms.items():
            print("  %-9s %s   [set%s %s]" % (tool, cmd, "s" if len(on) > 1 else "", " ".join(on)))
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
        print("  archive size: fsarchive %s, tar %s (tar and bsdtar read the same archive)" % (
            human(sizes["fsrestore"]), human(sizes["tar"])))

        timed = {t: select(s, "timed", t) for t in TOOLS}
        per_round = {t: timings(timed[t]) for t in TOOLS}
        one = verify((select(s, "timed") or select(s, "strace"))[0])
        entries = one["entries_source"]
        if s in ("R", "L"):
            print("  entries: %d files, %d directories, %d symbolic links" % (
                one["files"], one.get("directories", 0), one.get("links", 0)))

        # Medians of each measure; processor against wall clock shows a tool that waits.
        med = {}
        print("  medians of the timed runs (seconds; per entry: microseconds):")
        print("    %-9s %5s %8s %17s %8s %8s %9s %9s %9s %9s %9s" % (
            "tool", "runs", "wall", "(min - max)", "user", "system", "processor", "wall-proc",
            "us usr", "us sys", "us proc"))
        for t in TOOLS:
            rounds = per_round[t].values()
            if not rounds:
                continue
            med[t] = {m: median([x[m] for x in rounds]) for m in ("wall", "user", "sys", "cpu")}
            walls = [x["wall"] for x in rounds]
            idle = median([x["wall"] - x["cpu"] for x in rounds])
            us = {m: med[t][m] * 1e6 / entries if entries else float("nan") for m in ("user", "sys", "cpu")}
            med[t]["us"] = us
            print("    %-9s %5d %8.3f %17s %8.3f %8.3f %9.3f %9.3f %9.2f %9.2f %9.2f" % (
                t, len(walls), med[t]["wall"], "(%.3f - %.3f)" % (min(walls), max(walls)), med[t]["user"],
                med[t]["sys"], med[t]["cpu"], idle, us["user"], us["sys"], us["cpu"]))

        # Ratios of the rounds, each round's runs measured one after the other.
        ratios = {}
        for peer in PEERS:
            for m in MEASURES:
                per = [per_round["fsrestore"][r][m] / per_round[peer][r][m]
                       for r in sorted(per_round["fsrestore"], key=int)
                       if r in per_round[peer] and per_round[peer][r][m] > 0]
                ratios[(peer, m)] = median(per)
                if per:
                    print("  ratio fsrestore/%-6s %-16s median %.3f   (per round: %s)" % (
                        peer, MEASURES[m] + ":", ratios[(peer, m)], " ".join("%.2f" % x for x in per)))

        # Correctness of every run, every tool.
        bad = []
        mode_mt = {}
        for r in select(s, "timed") + select(s, "strace"):
            v = verify(r)
            if r["rc"] != "0" or not v["ok"]:
                why = "verified" if v["ok"] else "WRONG TREE (%s)" % ", ".join(v["examples"][:3])
                if v.get("acl_mismatch"):
                    why += "; %d entries with other ACLs, %d of them with an ACL the source has not" % (
                        v["acl_mismatch"], v.get("acl_extra", 0))
                bad.append("%s %s round %s: exit %s, %s" % (r["tool"], r["kind"], r["round"], r["rc"], why))
            mode_mt.setdefault(r["tool"], (v["mode_mismatch"], v["mtime_mismatch"], v.get("mtime_subsecond_only", 0)))
        if bad:
            all_ok = False
            print("  VERIFICATION FAILED:")
            for b in bad:
                print("    " + b)
        else:
            print("  verified: every run exit 0; %d entries, all paths/types/sizes/link targets equal%s%s; "
                  "%d files compared with cmp per run" % (
                      entries, ", modes and modification times too" if one.get("strict") else "",
                      ", every entry's ACLs too" if one.get("acls") else "", one["sampled"]))
        if one.get("acls"):
            print("  ACLs of the source: %d entries with an access ACL, %d directories with a default ACL; "
                  "%s" % (one["acl_access_source"], one["acl_default_source"],
                          "every run restored them all" if not bad else "see the failures above"))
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
            if "fsrestore" in alloc and "tar" in alloc:
                verdicts.append(("C sparse allocation fsrestore <= tar", alloc["fsrestore"] <= alloc["tar"],
                                 "%d vs %d blocks" % (alloc["fsrestore"], alloc["tar"])))

        # System calls per restored entry.
        per_call = {}
        st_any = select(s, "strace")
        print("  system calls per restored entry (strace -f -c, one extra run each, %s):" % (
            "the whole set" if s in ("B", "C") else "on a subset: the first %d entries of the set in name order" % (
                verify(st_any[0])["entries_source"] if st_any else args.strace_entries)))
        if st_any and s not in ("B", "C"):
            v = verify(st_any[0])
            print("    subset: %d files, %d directories, %d symbolic links%s" % (
                v["files"], v.get("directories", 0), v.get("links", 0),
                "; %d with an access ACL, %d with a default ACL" % (v["acl_access_source"], v["acl_default_source"])
                if v.get("acls") else ""))
        for t in TOOLS:
            total, rows = strace_summary(os.path.join(args.results, "strace-%s-%s.txt" % (s, t)))
            st = select(s, "strace", t)
            restored = verify(st[0])["entries_restored"] if st else 0
            if total is None or not restored:
                print("    %-9s n/a" % t)
                continue
            top = ", ".join("%s %d" % (n, c) for c, n, _ in rows[:6])
            print("    %-9s %9.1f   (%d calls / %d entries; top: %s)" % (t, total / restored, total, restored, top))
            per_call[t] = total / restored

        # Peak memory over the timed runs.
        for t in TOOLS:
            v = [int(r["maxrss_kib"]) for r in timed[t] if r["maxrss_kib"]]
            if v:
                rss[(s, t)] = max(v)
        if (s, "fsrestore") in rss:
            print("  peak RSS (/usr/bin/time -v, max over rounds): %s" % ", ".join(
                "%s %.1f MiB" % (t, mib(rss[(s, t)])) for t in TOOLS if (s, t) in rss))

        for (peer, m), bound in TARGETS.get(s, {}).items():
            ratio = ratios.get((peer, m), float("nan"))
            if ratio != ratio:
                continue
            detail = "median ratio %.3f" % ratio
            if "fsrestore" in med and peer in med:
                detail += " (medians %.2f s vs %.2f s)" % (med["fsrestore"][m], med[peer][m])
            verdicts.append(("%s median %s ratio fsrestore/%s at most %.2f" % (s, MEASURES[m], peer, bound),
                             ratio <= bound, detail))
        summary.append((s, ratios, {t: med[t]["us"]["cpu"] for t in med}, per_call))
        rss.setdefault(("size", s), sizes["fsrestore"])
        rss.setdefault(("entries", s), entries)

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
    print("Summary (medians; ratios fsrestore/peer; per entry: processor microseconds, system calls)")
    print("  %-3s %8s %8s %8s %8s  %9s %9s %9s  %8s %8s %8s" % (
        "set", "wall/tar", "proc/tar", "wall/bsd", "proc/bsd", "us fsr", "us tar", "us bsd",
        "sc fsr", "sc tar", "sc bsd"))
    for s, ratios, us, calls in summary:
        def num(d, t):
            return "%.2f" % d[t] if t in d else "n/a"
        print("  %-3s %8.3f %8.3f %8.3f %8.3f  %9s %9s %9s  %8s %8s %8s" % (
            s, ratios[("tar", "wall")], ratios[("tar", "cpu")], ratios[("bsdtar", "wall")], ratios[("bsdtar", "cpu")],
            *(num(us, t) for t in TOOLS), *(num(calls, t) for t in TOOLS)))

    print()
    print("Targets:")
    for name, ok, detail in verdicts:
        print("  [%s] %s: %s" % ("met " if ok else "MISS", name, detail))
    if not all_ok:
        print("  [FAIL] some runs failed or restored a wrong tree: the figures are not valid")
    print("raw data: %s" % args.results)


if __name__ == "__main__":
    main()
