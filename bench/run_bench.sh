#!/usr/bin/env bash
# fsrestore against tar -x on four generated trees: many small files (A),
# large files (B), sparse files (C) and many tiny files (D). See bench/README.md.
#
# Environment:
#   BENCH_DIR         work directory, one file system for sources, archives and targets
#                     (default /var/tmp/fsrestore-bench)
#   BENCH_ROUNDS      timed rounds per set and tool (default 5; fewer is flagged in the report)
#   BENCH_SETS        the sets to run (default "A B C D")
#   BENCH_D_FILES     files of set D (default 500000; fewer for a quick run)
#   BENCH_REGEN=1     regenerate the trees and archives even when their stamps match
#   BENCH_SKIP_BUILD=1  use the binaries in build/release as they are
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH_SRC="$REPO/bench"
ROUNDS=${BENCH_ROUNDS:-5}
SETS=${BENCH_SETS:-"A B C D"}
D_FILES=${BENCH_D_FILES:-500000}
SEED=20240611
GEN_VERSION=1
REL="$REPO/build/release"

log() { printf '[bench %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
die() { log "error: $*"; exit 1; }

[[ "$ROUNDS" =~ ^[1-9][0-9]*$ ]] || die "BENCH_ROUNDS must be a positive number"
for s in $SETS; do [[ "$s" =~ ^[ABCD]$ ]] || die "BENCH_SETS may name only A, B, C and D"; done
[[ "$D_FILES" =~ ^[1-9][0-9]*$ ]] || die "BENCH_D_FILES must be a positive number"

# ---- tools the benchmark needs ----
apt_install() {
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    log "installing $*"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$@" >/dev/null ||
        { $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$@" >/dev/null; }
}
command -v strace >/dev/null || apt_install strace
[ -x /usr/bin/time ] || apt_install time
for t in python3 tar cmp sync strace /usr/bin/time; do
    command -v "$t" >/dev/null || die "$t is missing"
done

# ---- release build ----
if [ "${BENCH_SKIP_BUILD:-0}" != 1 ]; then
    log "release build (make build)"
    make -C "$REPO" build >&2
    if [ ! -x "$REL/fsarchive" ] || [ ! -x "$REL/fsrestore" ]; then
        cmake --build "$REL" --target fsarchive fsrestore_cli -j8 >&2
    fi
fi
FSARCHIVE="$REL/fsarchive"
FSRESTORE="$REL/fsrestore"
[ -x "$FSARCHIVE" ] && [ -x "$FSRESTORE" ] || die "fsarchive or fsrestore is not in $REL"

# ---- work directory ----
BENCH_DIR=${BENCH_DIR:-/var/tmp/fsrestore-bench}
mkdir -p "$BENCH_DIR"
BENCH_DIR=$(realpath "$BENCH_DIR")
SRC="$BENCH_DIR/src"
STORE="$BENCH_DIR/store"
TARS="$BENCH_DIR/tar"
TARGET="$BENCH_DIR/target"
BASE="$BENCH_DIR/base"
RESULTS="$BENCH_DIR/results/$(date +%Y%m%d-%H%M%S)"
mkdir -p "$SRC" "$TARS" "$RESULTS/logs"

# Sources, archives and targets must share one file system, or the tools
# would be measured against different disks.
fs_of() { stat -c %d "$1"; }
mkdir -p "$TARGET"
[ "$(fs_of "$SRC")" = "$(fs_of "$TARGET")" ] && [ "$(fs_of "$TARS")" = "$(fs_of "$TARGET")" ] ||
    die "$BENCH_DIR spans more than one file system"

declare -A ARCHIVE_ID=([A]=1 [B]=2 [C]=3 [D]=4)
declare -A SET_DESC=(
    [A]="100,000 files of 4 KiB in 100 directories"
    [B]="4 files of 256 MiB"
    [C]="2 sparse files of 1 GiB apparent size, 16 data extents of 1 MiB each"
    [D]="$D_FILES files of 0-99 bytes, 500 per directory"
)

# ---- generation, reused while its stamp matches ----
tree_stamp() {
    printf 'tree v%s seed=%s set=%s\n' "$GEN_VERSION" "$SEED" "$1"
    [ "$1" != D ] || printf 'files=%s\n' "$D_FILES"
}
archive_stamp() {
    printf '%sarchive id=%s tar=%s\n' "$(tree_stamp "$1")" "${ARCHIVE_ID[$1]}" "$(tar --version | head -1)"
}
stamp_ok() { [ "${BENCH_REGEN:-0}" != 1 ] && [ -f "$1" ] && [ "$(cat "$1")" = "$2" ]; }

# The store is one for all sets; a set whose archive is rebuilt gets a fresh
# store entry, so the store is rebuilt whole when any archive is missing.
store_ok=1
for s in $SETS; do
    stamp_ok "$BENCH_DIR/.stamp-tree-$s" "$(tree_stamp "$s")" || store_ok=0
    stamp_ok "$BENCH_DIR/.stamp-archive-$s" "$(archive_stamp "$s")" || store_ok=0
done

for s in $SETS; do
    if ! stamp_ok "$BENCH_DIR/.stamp-tree-$s" "$(tree_stamp "$s")"; then
        rm -f "$BENCH_DIR/.stamp-tree-$s" "$BENCH_DIR/.stamp-archive-$s"
        rm -rf "${SRC:?}/$s"
        log "generating set $s: ${SET_DESC[$s]}"
        t0=$(date +%s)
        python3 "$BENCH_SRC/gen_tree.py" --root "$SRC" --seed "$SEED" --set "$s" --files "$D_FILES"
        sync
        log "set $s generated in $(( $(date +%s) - t0 )) s"
        tree_stamp "$s" >"$BENCH_DIR/.stamp-tree-$s"
    else
        log "set $s: reusing the generated tree"
    fi
done

if [ "$store_ok" = 0 ]; then
    log "rebuilding the archive store"
    rm -rf "$STORE"
    rm -f "$BENCH_DIR"/.stamp-archive-*
    mkdir -p "$STORE"
    for s in A B C D; do
        [ -d "$SRC/$s" ] || continue
        [ -f "$BENCH_DIR/.stamp-tree-$s" ] || continue
        log "fsarchive create set $s (archive ${ARCHIVE_ID[$s]})"
        "$FSARCHIVE" create --store "$STORE" --id "${ARCHIVE_ID[$s]}" "$SRC/$s" >"$BENCH_DIR/fsarchive-$s.out" ||
            die "fsarchive failed for set $s (see $BENCH_DIR/fsarchive-$s.out)"
        log "tar -c set $s"
        rm -f "$TARS/$s.tar"
        tar --format=posix --xattrs --acls --sparse -cf "$TARS/$s.tar" -C "$SRC/$s" .
        sync
        archive_stamp "$s" >"$BENCH_DIR/.stamp-archive-$s"
    done
else
    log "reusing the archives"
fi

# ---- one restore ----
SETTINGS="$BENCH_DIR/settings.ini"
printf '[Base]\ndBASEHOME=%s\n' "$BASE" >"$SETTINGS"
export FSRESTORE_SETTINGS="$SETTINGS"
CSV="$RESULTS/runs.csv"
echo "set,kind,round,tool,seconds,rc,maxrss_kib,verify_ok,verify_json,load1,user_s,sys_s" >"$CSV"
JOB_ID=0
FAILURES=0

# Components of a path: the strip level that puts a set's items directly
# under the target.
components() { local p=${1#/}; local IFS=/; set -- $p; echo $#; }

write_job() {  # set jobfile
    local s=$1 job=$2
    JOB_ID=$((JOB_ID + 1))
    cat >"$job" <<EOF
{
  "jobId": $JOB_ID,
  "store": "$STORE",
  "destination": "$TARGET",
  "sparse": true,
  "sourcePaths": [ {"path": "$SRC/$s", "stripLevel": $(components "$SRC/$s")} ],
  "archives": [ {"id": ${ARCHIVE_ID[$s]}, "select": "all"} ],
  "settings": { "EventManager": { "nDebugLevel": "0" } }
}
EOF
}

# Before every run: an empty target, the engine's previous job state gone,
# dirty pages written. Caches are left as they are for both tools.
prepare() {
    rm -rf "$TARGET" "$BASE"
    mkdir -p "$TARGET" "$BASE"
    sync
}

# run SET KIND ROUND TOOL: KIND "timed" runs under /usr/bin/time -v, "strace" under strace -f -c.
run() {
    local s=$1 kind=$2 round=$3 tool=$4
    local tag="$s-$kind-$round-$tool"
    local out="$RESULTS/logs/$tag.out" tv="$RESULTS/logs/$tag.time" vj="$RESULTS/logs/$tag.verify.json"
    local cmd
    if [ "$tool" = fsrestore ]; then
        local job="$RESULTS/logs/$tag.job.json"
        write_job "$s" "$job"
        cmd=("$FSRESTORE" run "$job")
    else
        cmd=(tar --xattrs --acls --sparse -xf "$TARS/$s.tar" -C "$TARGET")
    fi
    prepare
    local t0 t1 rc load
    load=$(cut -d' ' -f1 /proc/loadavg)
    if [ "$kind" = strace ]; then
        set +e
        strace -f -c -o "$RESULTS/strace-$s-$tool.txt" "${cmd[@]}" >"$out" 2>&1
        rc=$?
        set -e
        t0=0 t1=0
    else
        t0=$(date +%s%N)
        set +e
        /usr/bin/time -v -o "$tv" "${cmd[@]}" >"$out" 2>&1
        rc=$?
        set -e
        t1=$(date +%s%N)
    fi
    local rss="" user="" sys=""
    if [ -f "$tv" ]; then
        rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$tv")
        user=$(awk -F': ' '/User time/ {print $2}' "$tv")
        sys=$(awk -F': ' '/System time/ {print $2}' "$tv")
    fi
    local vok=1
    python3 "$BENCH_SRC/verify.py" "$SRC/$s" "$TARGET" --seed "$SEED" --json "$vj" || vok=0
    if [ "$rc" != 0 ] || [ "$vok" != 1 ]; then
        FAILURES=$((FAILURES + 1))
        log "set $s $kind $tool round $round: exit status $rc, verification $([ $vok = 1 ] && echo passed || echo FAILED) (see $out)"
    fi
    local secs
    secs=$(python3 -c "print('%.4f' % (($t1 - $t0) / 1e9))")
    echo "$s,$kind,$round,$tool,$secs,$rc,$rss,$vok,$vj,$load,$user,$sys" >>"$CSV"
    [ "$kind" = timed ] && log "set $s round $round $tool: ${secs} s"
    return 0
}

log "results go to $RESULTS"
for s in $SETS; do
    [ -f "$TARS/$s.tar" ] && [ -f "$BENCH_DIR/.stamp-archive-$s" ] || die "set $s has no archive"
    log "set $s: system-call counts (strace -f -c, one run of each tool)"
    run "$s" strace 0 fsrestore
    run "$s" strace 0 tar
    for ((r = 1; r <= ROUNDS; r++)); do
        run "$s" timed "$r" fsrestore
        run "$s" timed "$r" tar
    done
done
rm -rf "$TARGET" "$BASE"

# ---- report ----
python3 "$BENCH_SRC/report.py" --results "$RESULTS" --bench-dir "$BENCH_DIR" --rounds "$ROUNDS" --sets "$SETS" \
    --d-files "$D_FILES" \
    | tee "$RESULTS/report.txt"
if [ "$FAILURES" != 0 ]; then
    log "$FAILURES run(s) failed or restored a wrong tree; the figures above are not valid"
    exit 1
fi
