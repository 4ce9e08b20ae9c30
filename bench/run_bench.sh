#!/usr/bin/env bash
# fsrestore against tar -x and bsdtar -x on generated trees: many small files
# (A), large files (B), sparse files (C), many tiny files (D, E), on a copy of
# a real directory of this machine (R) and on such a copy with ACLs (L).
# Each tool runs as a user runs it; see bench/README.md.
#
# Environment:
#   BENCH_DIR         work directory, one file system for sources, archives and targets
#                     (default /var/tmp/fsrestore-bench)
#   BENCH_ROUNDS      timed rounds per set and tool (default 5; fewer is flagged in the report)
#   BENCH_SETS        the sets to run (default "A B C D E R L")
#   BENCH_D_FILES     files of set D (default 500000; fewer for a quick run)
#   BENCH_E_FILES     files of set E (default 200000)
#   BENCH_REAL_TREE   the directory sets R and L copy (default /usr/share)
#   BENCH_STRACE_ENTRIES  entries of the subset the system calls are counted on (default 10000)
#   BENCH_REGEN=1     regenerate the trees and archives even when their stamps match
#   BENCH_SKIP_BUILD=1  use the binaries in build/release as they are
#   BENCH_BUILD       the release tree whose binaries are measured (default build/release;
#                     another one is never built, as with BENCH_SKIP_BUILD=1)
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH_SRC="$REPO/bench"
ROUNDS=${BENCH_ROUNDS:-5}
SETS=${BENCH_SETS:-"A B C D E R L"}
D_FILES=${BENCH_D_FILES:-500000}
E_FILES=${BENCH_E_FILES:-200000}
REAL_TREE=${BENCH_REAL_TREE:-/usr/share}
STRACE_ENTRIES=${BENCH_STRACE_ENTRIES:-10000}
SEED=20240611
GEN_VERSION=1
REL=${BENCH_BUILD:-"$REPO/build/release"}

log() { printf '[bench %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
die() { log "error: $*"; exit 1; }

[[ "$ROUNDS" =~ ^[1-9][0-9]*$ ]] || die "BENCH_ROUNDS must be a positive number"
for s in $SETS; do [[ "$s" =~ ^[ABCDERL]$ ]] || die "BENCH_SETS may name only A, B, C, D, E, R and L"; done
[[ "$D_FILES" =~ ^[1-9][0-9]*$ ]] || die "BENCH_D_FILES must be a positive number"
[[ "$E_FILES" =~ ^[1-9][0-9]*$ ]] || die "BENCH_E_FILES must be a positive number"
[[ "$STRACE_ENTRIES" =~ ^[1-9][0-9]*$ ]] || die "BENCH_STRACE_ENTRIES must be a positive number"
if [[ " $SETS " == *" R "* || " $SETS " == *" L "* ]]; then
    [ -d "$REAL_TREE" ] || die "BENCH_REAL_TREE ($REAL_TREE) is not a directory"
    REAL_TREE=$(realpath "$REAL_TREE")
fi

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
command -v bsdtar >/dev/null || apt_install libarchive-tools
[[ " $SETS " != *" L "* ]] || command -v setfacl >/dev/null || apt_install acl
for t in python3 tar bsdtar cmp sync strace /usr/bin/time; do
    command -v "$t" >/dev/null || die "$t is missing"
done

# ---- release build ----
if [ "${BENCH_SKIP_BUILD:-0}" != 1 ] && [ -z "${BENCH_BUILD:-}" ]; then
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
STORES="$BENCH_DIR/stores"
TARS="$BENCH_DIR/tar"
TARGET="$BENCH_DIR/target"
BASE="$BENCH_DIR/base"
RESULTS="$BENCH_DIR/results/$(date +%Y%m%d-%H%M%S)"
mkdir -p "$SRC" "$STORES" "$TARS" "$RESULTS/logs"
# One store for all sets was the layout before a store per set.
rm -rf "$BENCH_DIR/store"

# Sources, archives and targets must share one file system, or the tools
# would be measured against different disks.
fs_of() { stat -c %d "$1"; }
mkdir -p "$TARGET"
[ "$(fs_of "$SRC")" = "$(fs_of "$TARGET")" ] && [ "$(fs_of "$TARS")" = "$(fs_of "$TARGET")" ] ||
    die "$BENCH_DIR spans more than one file system"

declare -A ARCHIVE_ID=([A]=1 [B]=2 [C]=3 [D]=4 [E]=5 [R]=6 [L]=7)
declare -A SET_DESC=(
    [A]="100,000 files of 4 KiB in 100 directories"
    [B]="4 files of 256 MiB"
    [C]="2 sparse files of 1 GiB apparent size, 16 data extents of 1 MiB each"
    [D]="$D_FILES files of 0-99 bytes, 500 per directory"
    [E]="$E_FILES files of 0-99 bytes, 500 per directory"
    [R]="a copy of $REAL_TREE"
    [L]="a copy of $REAL_TREE with POSIX ACLs: an access ACL on about 1 file in 10, a default ACL on about 1 directory in 10"
)
TOOLS="fsrestore tar bsdtar"

# The command lines, in one place so that the report shows what ran. Each
# tool runs as a user runs it: plain tar -x and bsdtar -xp, the job as a
# user writes it. Only set L, whose tree has ACLs, has them archived and
# restored by every tool.
fsarchive_create_cmd() {  # set store tree
    CMD=("$FSARCHIVE" create --store "$2" --id "${ARCHIVE_ID[$1]}" "$3")
}
tar_create_cmd() {  # set archive tree
    CMD=(tar --format=posix --sparse)
    [ "$1" != L ] || CMD+=(--acls)
    CMD+=(-cf "$2" -C "$3" .)
}
restore_cmd() {  # set tool archive-or-job target
    case $2 in
    fsrestore) CMD=("$FSRESTORE" run "$3") ;;
    tar)
        CMD=(tar)
        [ "$1" != L ] || CMD+=(--acls)
        CMD+=(-xf "$3" -C "$4")
        ;;
    bsdtar) CMD=(bsdtar -xpf "$3" -C "$4") ;;
    esac
}
# The job's keys beyond its store, destination, source path and archive.
job_options() {
    if [ "$1" = L ]; then
        echo '"sparse": true, "options": ["restoreAcls"]'
    else
        echo '"sparse": true'
    fi
}

# The system calls of a set are counted on a restore of its first
# $STRACE_ENTRIES entries (bench/subset.py), a tree and archive of its own
# ("<set>-sub"); B and C, of a few items, are counted whole.
trace_unit() { case $1 in B | C) echo "$1" ;; *) echo "$1-sub" ;; esac; }

# ---- generation, reused while its stamp matches ----
tree_stamp() {
    printf 'tree v%s seed=%s set=%s\n' "$GEN_VERSION" "$SEED" "$1"
    case $1 in
    D) printf 'files=%s\n' "$D_FILES" ;;
    E) printf 'files=%s\n' "$E_FILES" ;;
    R) printf 'copy of %s\n' "$REAL_TREE" ;;
    L) printf 'copy of %s, ACLs v1\n' "$REAL_TREE" ;;
    esac
}
# A unit is a set or a set's subset: a tree, a store and a tar archive.
unit_tree_stamp() {
    local s=${1%-sub}
    tree_stamp "$s"
    [ "$1" = "$s" ] || printf 'subset of %s entries\n' "$STRACE_ENTRIES"
}
archive_stamp() {
    tar_create_cmd "${1%-sub}" ARCHIVE TREE
    printf '%sarchive id=%s tar=%s\n%s\n' "$(unit_tree_stamp "$1")" "${ARCHIVE_ID[${1%-sub}]}" \
        "$(tar --version | head -1)" "${CMD[*]}"
}
stamp_ok() { [ "${BENCH_REGEN:-0}" != 1 ] && [ -f "$1" ] && [ "$(cat "$1")" = "$2" ]; }

for s in $SETS; do
    if ! stamp_ok "$BENCH_DIR/.stamp-tree-$s" "$(tree_stamp "$s")"; then
        rm -f "$BENCH_DIR/.stamp-tree-$s" "$BENCH_DIR/.stamp-archive-$s"
        rm -rf "${SRC:?}/$s"
        log "generating set $s: ${SET_DESC[$s]}"
        t0=$(date +%s)
        case $s in
        R) cp -a "$REAL_TREE" "$SRC/R" ;;
        L)
            cp -a "$REAL_TREE" "$SRC/L"
            log "set L: $(python3 "$BENCH_SRC/add_acls.py" --root "$SRC/L" --seed "$SEED" --dump "$BENCH_DIR/acls-L.txt")"
            ;;
        E) python3 "$BENCH_SRC/gen_tree.py" --root "$SRC" --seed "$SEED" --set E --files "$E_FILES" ;;
        *) python3 "$BENCH_SRC/gen_tree.py" --root "$SRC" --seed "$SEED" --set "$s" --files "$D_FILES" ;;
        esac
        sync
        log "set $s generated in $(( $(date +%s) - t0 )) s"
        tree_stamp "$s" >"$BENCH_DIR/.stamp-tree-$s"
    else
        log "set $s: reusing the generated tree"
    fi
    u=$(trace_unit "$s")
    if [ "$u" != "$s" ] && ! stamp_ok "$BENCH_DIR/.stamp-tree-$u" "$(unit_tree_stamp "$u")"; then
        rm -f "$BENCH_DIR/.stamp-tree-$u" "$BENCH_DIR/.stamp-archive-$u"
        rm -rf "${SRC:?}/$u"
        n=$(python3 "$BENCH_SRC/subset.py" "$SRC/$s" "$SRC/$u" --entries "$STRACE_ENTRIES")
        log "set $s: subset of its first $n entries for the system-call counts"
        unit_tree_stamp "$u" >"$BENCH_DIR/.stamp-tree-$u"
    fi
done

# Each unit has a store of its own: a set added or regenerated leaves the
# archives of the others as they are.
for s in $SETS; do
    for u in $s $(trace_unit "$s"); do
        stamp_ok "$BENCH_DIR/.stamp-archive-$u" "$(archive_stamp "$u")" && continue
        rm -f "$BENCH_DIR/.stamp-archive-$u"
        rm -rf "${STORES:?}/$u"
        mkdir -p "$STORES/$u"
        log "fsarchive create $u (archive ${ARCHIVE_ID[$s]})"
        fsarchive_create_cmd "$s" "$STORES/$u" "$SRC/$u"
        "${CMD[@]}" >"$BENCH_DIR/fsarchive-$u.out" ||
            die "fsarchive failed for $u (see $BENCH_DIR/fsarchive-$u.out)"
        log "$(grep '^archive file' "$BENCH_DIR/fsarchive-$u.out" || true)"
        tar_create_cmd "$s" "$TARS/$u.tar" "$SRC/$u"
        log "${CMD[*]}"
        rm -f "$TARS/$u.tar"
        "${CMD[@]}"
        sync
        archive_stamp "$u" >"$BENCH_DIR/.stamp-archive-$u"
    done
done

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

write_job() {  # unit jobfile
    local u=$1 job=$2
    JOB_ID=$((JOB_ID + 1))
    cat >"$job" <<EOF
{
  "jobId": $JOB_ID,
  "store": "$STORES/$u",
  "destination": "$TARGET",
  $(job_options "${u%-sub}"),
  "sourcePaths": [ {"path": "$SRC/$u", "stripLevel": $(components "$SRC/$u")} ],
  "archives": [ {"id": ${ARCHIVE_ID[${u%-sub}]}, "select": "all"} ],
  "settings": { "EventManager": { "nDebugLevel": "0" } }
}
EOF
}

# Before every run: an empty target, the engine's previous job state gone,
# dirty pages written. Caches are left as they are for every tool.
prepare() {
    rm -rf "$TARGET" "$BASE"
    mkdir -p "$TARGET" "$BASE"
    sync
}

# run SET KIND ROUND TOOL: KIND "timed" runs under /usr/bin/time -v, "strace"
# under strace -f -c on the set's trace unit.
run() {
    local s=$1 kind=$2 round=$3 tool=$4
    local tag="$s-$kind-$round-$tool"
    local u=$s
    [ "$kind" != strace ] || u=$(trace_unit "$s")
    local out="$RESULTS/logs/$tag.out" tv="$RESULTS/logs/$tag.time" vj="$RESULTS/logs/$tag.verify.json"
    local cmd
    if [ "$tool" = fsrestore ]; then
        local job="$RESULTS/logs/$tag.job.json"
        write_job "$u" "$job"
        restore_cmd "$s" fsrestore "$job"
    else
        restore_cmd "$s" "$tool" "$TARS/$u.tar" "$TARGET"
    fi
    cmd=("${CMD[@]}")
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
    local judged=()
    [ "$s" != R ] && [ "$s" != L ] || judged=(--strict)
    [ "$s" != L ] || judged+=(--acls)
    python3 "$BENCH_SRC/verify.py" "$SRC/$u" "$TARGET" --seed "$SEED" --json "$vj" "${judged[@]}" || vok=0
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
# What each tool ran, per set, for the report's header.
for s in $SETS; do
    fsarchive_create_cmd "$s" STORE TREE
    printf '%s\tarchive\tfsarchive %s\n' "$s" "${CMD[*]:1}"
    tar_create_cmd "$s" ARCHIVE TREE
    printf '%s\tarchive\t%s\n' "$s" "${CMD[*]}"
    for t in $TOOLS; do
        restore_cmd "$s" "$t" "$([ "$t" = fsrestore ] && echo JOB || echo ARCHIVE)" TARGET
        [ "$t" != fsrestore ] || CMD=(fsrestore "${CMD[@]:1}" "(job: $(job_options "$s"))")
        printf '%s\t%s\t%s\n' "$s" "$t" "${CMD[*]}"
    done
done >"$RESULTS/commands.tsv"
for s in $SETS; do
    [ -f "$TARS/$s.tar" ] && [ -f "$BENCH_DIR/.stamp-archive-$s" ] || die "set $s has no archive"
    log "set $s: system-call counts (strace -f -c on $(trace_unit "$s"), one run of each tool)"
    for t in $TOOLS; do run "$s" strace 0 "$t"; done
    for ((r = 1; r <= ROUNDS; r++)); do
        for t in $TOOLS; do run "$s" timed "$r" "$t"; done
    done
done
rm -rf "$TARGET" "$BASE"

# ---- report ----
python3 "$BENCH_SRC/report.py" --results "$RESULTS" --bench-dir "$BENCH_DIR" --rounds "$ROUNDS" --sets "$SETS" \
    --d-files "$D_FILES" --e-files "$E_FILES" --real-tree "$REAL_TREE" --strace-entries "$STRACE_ENTRIES" \
    | tee "$RESULTS/report.txt"
if [ "$FAILURES" != 0 ]; then
    log "$FAILURES run(s) failed or restored a wrong tree; the figures above are not valid"
    exit 1
fi
