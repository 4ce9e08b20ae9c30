#!/usr/bin/env python3
"""Writes the benchmark's source trees from a fixed seed.

  A: 100,000 files of 4 KiB in 100 directories (many small files)
  B: 4 files of 256 MiB (large sequential files)
  C: 2 files of 1 GiB apparent size, each 16 data extents of 1 MiB, the rest holes
  D: 500,000 files of 0-99 bytes in 1,000 directories (tiny files: the per-item cost)
     --files scales D down for a quick run, keeping 500 files per directory
  E: 200,000 files of 0-99 bytes in 400 directories (the tiny-file set of the
     default run); --files scales it down the same way

The contents are pseudo-random so that nothing along the way can shrink them
by compression, and the same seed always gives the same bytes.
"""
import argparse
import os
import random
import sys

KIB = 1024
MIB = 1024 * KIB
GIB = 1024 * MIB

A_DIRS, A_FILES, A_SIZE = 100, 100_000, 4 * KIB
B_FILES, B_SIZE = 4, 256 * MIB
C_FILES, C_SIZE, C_EXTENTS, C_EXTENT = 2, 1 * GIB, 16, 1 * MIB
D_FILES, D_PER_DIR, D_MAX_SIZE = 500_000, 500, 99
E_FILES = 200_000


def write_file(path, chunks):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        for c in chunks:
            view = memoryview(c)
            while view:
                n = os.write(fd, view)
                view = view[n:]
    finally:
        os.close(fd)


def gen_a(root, seed):
    rng = random.Random(seed)
    per_dir = A_FILES // A_DIRS
    for d in range(A_DIRS):
        dpath = os.path.join(root, "d%03d" % d)
        os.makedirs(dpath, exist_ok=True)
        for f in range(per_dir):
            write_file(os.path.join(dpath, "f%04d" % f), [rng.randbytes(A_SIZE)])


def gen_b(root, seed):
    rng = random.Random(seed)
    os.makedirs(root, exist_ok=True)
    for i in range(B_FILES):
        write_file(os.path.join(root, "big%d" % i), (rng.randbytes(MIB) for _ in range(B_SIZE // MIB)))


def gen_d(root, seed, files):
    rng = random.Random(seed)
    dirs = max(1, (files + D_PER_DIR - 1) // D_PER_DIR)
    done = 0
    for d in range(dirs):
        dpath = os.path.join(root, "d%04d" % d)
        os.makedirs(dpath, exist_ok=True)
        for f in range(min(D_PER_DIR, files - done)):
            write_file(os.path.join(dpath, "f%04d" % f), [rng.randbytes(rng.randrange(D_MAX_SIZE + 1))])
        done += D_PER_DIR


def extent_slots(rng):
    # Whole-MiB slots, never adjacent, so each one stays a separate extent.
    slots = set()
    while len(slots) < C_EXTENTS:
        s = rng.randrange(C_SIZE // C_EXTENT)
        if s in slots or s - 1 in slots or s + 1 in slots:
            continue
        slots.add(s)
    return sorted(slots)


def gen_c(root, seed):
    rng = random.Random(seed)
    os.makedirs(root, exist_ok=True)
    for i in range(C_FILES):
        path = os.path.join(root, "sparse%d" % i)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        try:
            os.ftruncate(fd, C_SIZE)
            for s in extent_slots(rng):
                os.pwrite(fd, rng.randbytes(C_EXTENT), s * C_EXTENT)
        finally:
            os.close(fd)
        check_extents(path)


def check_extents(path):
    """Counts the data extents with SEEK_DATA/SEEK_HOLE; a file system without
    hole support would make set C meaningless, so that is an error."""
    fd = os.open(path, os.O_RDONLY)
    try:
        size = os.fstat(fd).st_size
        extents, data_bytes, off = 0, 0, 0
        while off < size:
            try:
                start = os.lseek(fd, off, os.SEEK_DATA)
            except OSError:
                break
            end = os.lseek(fd, start, os.SEEK_HOLE)
            extents += 1
            data_bytes += end - start
            off = end
    finally:
        os.close(fd)
    if extents != C_EXTENTS or data_bytes != C_EXTENTS * C_EXTENT:
        sys.exit("gen_tree: %s has %d data extents, %d data bytes; expected %d of %d bytes "
                 "(does this file system keep holes?)" % (path, extents, data_bytes, C_EXTENTS, C_EXTENT))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--seed", type=int, required=True)
    ap.add_argument("--set", choices=["A", "B", "C", "D", "E"], required=True)
    ap.add_argument("--files", type=int, default=None, help="files of set D or E")
    args = ap.parse_args()
    if args.files is not None and args.files < 1:
        sys.exit("gen_tree: --files must be positive")
    target = os.path.join(args.root, args.set)
    seed = args.seed * 10 + ord(args.set)
    if args.set == "D":
        gen_d(target, seed, args.files or D_FILES)
    elif args.set == "E":
        # The same shape as D; its own seed gives it its own contents.
        gen_d(target, seed, args.files or E_FILES)
    else:
        {"A": gen_a, "B": gen_b, "C": gen_c}[args.set](target, seed)


if __name__ == "__main__":
    main()
