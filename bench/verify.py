#!/usr/bin/env python3
"""Checks a restored tree against its source so that a fast but wrong restore
cannot pass for a good one.

Fails (exit 1) on: a missing or extra entry, a different file type, a
different size of any regular file, a symbolic link with another target, or
different contents (cmp) of a sample
of files chosen with a fixed seed (every file when there are few). Modes and
modification times (whole seconds, and sub-second parts apart) are counted
and reported; with --strict a different mode of any entry, or another
modification second of a file or directory, fails too (the real-tree sets).
With --acls every entry's POSIX ACLs (access, and default of a directory) are
compared too, and one that differs fails (the ACL set).

Writes one JSON object with the findings and the allocation of the restored
regular files (st_blocks, 512-byte units, the same as stat %b).
"""
import argparse
import errno
import json
import os
import random
import stat
import subprocess
import sys


def scan(root):
    entries = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            st = os.lstat(full)
            entries[os.path.relpath(full, root)] = st
    return entries


def kind(st):
    return stat.S_IFMT(st.st_mode)


ACL_NAMES = ("system.posix_acl_access", "system.posix_acl_default")


def acls(root, rel, st):
    """The entry's ACLs as the kernel keeps them, by attribute name. An ACL
    that says no more than the mode is not kept, so it is not there."""
    found = {}
    if stat.S_ISLNK(st.st_mode):
        return found
    for name in ACL_NAMES if stat.S_ISDIR(st.st_mode) else ACL_NAMES[:1]:
        try:
            found[name] = os.getxattr(os.path.join(root, rel), name, follow_symlinks=False)
        except OSError as e:
            if e.errno != errno.ENODATA:
                raise
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("source")
    ap.add_argument("restored")
    ap.add_argument("--sample", type=int, default=200)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--json", required=True)
    ap.add_argument("--strict", action="store_true", help="judge modes and modification times too")
    ap.add_argument("--acls", action="store_true", help="judge every entry's ACLs too")
    args = ap.parse_args()

    src = scan(args.source)
    dst = scan(args.restored)
    missing = sorted(set(src) - set(dst))
    extra = sorted(set(dst) - set(src))
    common = sorted(set(src) & set(dst))
    type_bad = [p for p in common if kind(src[p]) != kind(dst[p])]
    files = [p for p in common if stat.S_ISREG(src[p].st_mode) and stat.S_ISREG(dst[p].st_mode)]
    size_bad = [p for p in files if src[p].st_size != dst[p].st_size]
    links = [p for p in common if stat.S_ISLNK(src[p].st_mode) and stat.S_ISLNK(dst[p].st_mode)]
    link_bad = [p for p in links if os.readlink(os.path.join(args.source, p)) !=
                os.readlink(os.path.join(args.restored, p))]
    mode_bad = [p for p in common if stat.S_IMODE(src[p].st_mode) != stat.S_IMODE(dst[p].st_mode)]
    # The archive keeps whole seconds; tar keeps nanoseconds. Both are counted.
    mtime_bad = [p for p in common if src[p].st_mtime_ns // 10**9 != dst[p].st_mtime_ns // 10**9]
    mtime_frac = [p for p in common if src[p].st_mtime_ns != dst[p].st_mtime_ns and
                  src[p].st_mtime_ns // 10**9 == dst[p].st_mtime_ns // 10**9]

    strict_bad = []
    if args.strict:
        strict_bad = sorted(set(mode_bad) | {p for p in mtime_bad if not stat.S_ISLNK(src[p].st_mode)})

    acl_bad = []
    acl_extra = []  # an ACL the source's entry does not have, e.g. inherited from a default ACL
    acl_source = {name: 0 for name in ACL_NAMES}
    if args.acls:
        for p in common:
            if kind(src[p]) != kind(dst[p]):
                continue
            want = acls(args.source, p, src[p])
            for name in want:
                acl_source[name] += 1
            got = acls(args.restored, p, dst[p])
            if want != got:
                acl_bad.append(p)
            if set(got) - set(want):
                acl_extra.append(p)

    if len(files) <= max(args.sample, 0):
        sample = files
    else:
        sample = sorted(random.Random(args.seed).sample(files, args.sample))
    content_bad = []
    for p in sample:
        r = subprocess.run(["cmp", "-s", os.path.join(args.source, p), os.path.join(args.restored, p)])
        if r.returncode != 0:
            content_bad.append(p)

    blocks = {p: dst[p].st_blocks for p in files}
    src_blocks = {p: src[p].st_blocks for p in files}
    ok = not (missing or extra or type_bad or size_bad or link_bad or content_bad or strict_bad or acl_bad)
    result = {
        "ok": ok,
        "entries_source": len(src),
        "entries_restored": len(dst),
        "files": len(files),
        "directories": sum(1 for p in src if stat.S_ISDIR(src[p].st_mode)),
        "links": sum(1 for p in src if stat.S_ISLNK(src[p].st_mode)),
        "link_target_mismatch": len(link_bad),
        "missing": len(missing),
        "extra": len(extra),
        "type_mismatch": len(type_bad),
        "size_mismatch": len(size_bad),
        "sampled": len(sample),
        "content_mismatch": len(content_bad),
        "mode_mismatch": len(mode_bad),
        "mtime_mismatch": len(mtime_bad),
        "mtime_subsecond_only": len(mtime_frac),
        "strict": args.strict,
        "strict_mismatch": len(strict_bad),
        "acls": args.acls,
        "acl_mismatch": len(acl_bad),
        "acl_extra": len(acl_extra),
        "acl_access_source": acl_source["system.posix_acl_access"],
        "acl_default_source": acl_source["system.posix_acl_default"],
        "restored_blocks_total": sum(blocks.values()),
        "source_blocks_total": sum(src_blocks.values()),
        "examples": (missing[:3] + extra[:3] + type_bad[:3] + size_bad[:3] + link_bad[:3] + content_bad[:3] + strict_bad[:3] + acl_bad[:3]),
    }
    if len(files) <= 8:
        result["restored_blocks"] = blocks
        result["source_blocks"] = src_blocks
    with open(args.json, "w") as f:
        json.dump(result, f)
    if not ok:
        print("verify: %s does not match %s: %d missing, %d extra, %d of another type, %d of another size, "
              "%d links to another target, %d of %d sampled differ, %d with another mode or time (judged: %s), "
              "%d with other ACLs (%d with one the source has not; judged: %s); e.g. %s" % (
                  args.restored, args.source, len(missing), len(extra), len(type_bad), len(size_bad),
                  len(link_bad), len(content_bad), len(sample), len(strict_bad), "yes" if args.strict else "no",
                  len(acl_bad), len(acl_extra), "yes" if args.acls else "no", ", ".join(result["examples"][:5])), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
