#!/usr/bin/env python3
"""Copies the first N entries of a tree, in name order, to another place.

The system-call counts of the benchmark come from a restore of such a
subset: tracing a whole large set costs minutes, and the calls per entry of
its first 10,000 entries are those of the whole set as long as the subset
has the set's mix. Directories on the way count as entries; files keep
their contents, mode and times, links their targets, directories their
mode and times. A file with several names is copied once per name.
"""
import argparse
import os
import shutil
import stat
import sys


def entries(root):
    """Every entry below root, parents before children, names sorted."""
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(dirnames + filenames):
            yield os.path.relpath(os.path.join(dirpath, name), root)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("source")
    ap.add_argument("target")
    ap.add_argument("--entries", type=int, required=True)
    args = ap.parse_args()
    if args.entries < 1:
        sys.exit("subset: --entries must be positive")
    if os.path.lexists(args.target):
        sys.exit("subset: %s exists" % args.target)
    os.makedirs(args.target)
    shutil.copystat(args.source, args.target)

    dirs = []
    count = 0
    # In this order a directory comes right before what it holds: the first
    # N entries are whole subtrees and the start of the next one.
    walk = sorted(entries(args.source), key=lambda p: p.split(os.sep))
    for rel in walk:
        if count >= args.entries:
            break
        src = os.path.join(args.source, rel)
        dst = os.path.join(args.target, rel)
        if not os.path.isdir(os.path.dirname(dst)):
            continue  # its directory was left out
        st = os.lstat(src)
        if stat.S_ISDIR(st.st_mode):
            os.mkdir(dst)
            dirs.append((src, dst))
        elif stat.S_ISLNK(st.st_mode):
            os.symlink(os.readlink(src), dst)
            os.utime(dst, ns=(st.st_atime_ns, st.st_mtime_ns), follow_symlinks=False)
        elif stat.S_ISREG(st.st_mode):
            shutil.copy2(src, dst)
        else:
            continue
        count += 1
    # Directory times last: the entries made in them changed them.
    for src, dst in reversed(dirs):
        shutil.copystat(src, dst)
    shutil.copystat(args.source, args.target)
    print(count)


if __name__ == "__main__":
    main()
