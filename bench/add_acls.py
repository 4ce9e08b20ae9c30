#!/usr/bin/env python3
"""Gives a tree POSIX ACLs chosen from a fixed seed (the benchmark's set L).

About one regular file in ten gets an access ACL: its owner, group and other
entries as its mode has them, plus a named user and a named group and the
mask. About one directory in ten gets a default ACL of the same form. The
ACLs are written as one getfacl-format dump and set by a single
`setfacl --restore`, not a process per item. Symbolic links have no ACLs.

Prints the number of files and directories given an ACL.
"""
import argparse
import os
import random
import stat
import subprocess
import sys

SHARE = 10  # one item in this many
# Accounts the named entries name: numbers that need no account on this
# machine, so that every tool keeps them as they are.
USERS = (2101, 2102, 2103)
GROUPS = (2201, 2202, 2203)
PERMS = ("r--", "rw-", "r-x", "rwx")


def perm(bits):
    return ("r" if bits & 4 else "-") + ("w" if bits & 2 else "-") + ("x" if bits & 1 else "-")


def quote(rel):
    """A path as getfacl writes it: whitespace, backslashes and bytes that
    are not printable ASCII as a backslash and three octal digits."""
    out = []
    for b in os.fsencode(rel):
        if b <= 32 or b >= 127 or b == ord("\\"):
            out.append("\\%03o" % b)
        else:
            out.append(chr(b))
    return "".join(out)


def entries(rng, mode, prefix):
    user = rng.choice(USERS)
    group = rng.choice(GROUPS)
    named_user = rng.choice(PERMS)
    named_group = rng.choice(PERMS)
    group_bits = (mode >> 3) & 7
    # The mask lets the named entries through; it becomes the mode's group bits.
    mask = group_bits
    for p in (named_user, named_group):
        mask |= (4 if p[0] == "r" else 0) | (2 if p[1] == "w" else 0) | (1 if p[2] == "x" else 0)
    return [
        "%suser::%s" % (prefix, perm((mode >> 6) & 7)),
        "%suser:%d:%s" % (prefix, user, named_user),
        "%sgroup::%s" % (prefix, perm(group_bits)),
        "%sgroup:%d:%s" % (prefix, group, named_group),
        "%smask::%s" % (prefix, perm(mask)),
        "%sother::%s" % (prefix, perm(mode & 7)),
    ]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--seed", type=int, required=True)
    ap.add_argument("--dump", required=True, help="where the getfacl-format dump is written")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    files = dirs = 0
    with open(args.dump, "w", encoding="ascii") as dump:
        for dirpath, dirnames, filenames in os.walk(args.root):
            dirnames.sort()
            for name in sorted(dirnames + filenames):
                full = os.path.join(dirpath, name)
                st = os.lstat(full)
                if stat.S_ISREG(st.st_mode):
                    prefix = ""
                elif stat.S_ISDIR(st.st_mode):
                    prefix = "default:"
                else:
                    continue
                if rng.randrange(SHARE) != 0:
                    continue
                lines = entries(rng, st.st_mode, prefix)
                if prefix:
                    # The access ACL a directory has from its mode, as getfacl
                    # writes it before the default one.
                    lines = ["user::" + perm((st.st_mode >> 6) & 7), "group::" + perm((st.st_mode >> 3) & 7),
                             "other::" + perm(st.st_mode & 7)] + lines
                if prefix:
                    dirs += 1
                else:
                    files += 1
                dump.write("# file: %s\n%s\n\n" % (quote(os.path.relpath(full, args.root)), "\n".join(lines)))
    r = subprocess.run(["setfacl", "--restore=" + os.path.abspath(args.dump)], cwd=args.root)
    if r.returncode != 0:
        sys.exit("add_acls: setfacl --restore failed (exit %d)" % r.returncode)
    print("%d files with an access ACL, %d directories with a default ACL" % (files, dirs))


if __name__ == "__main__":
    main()
