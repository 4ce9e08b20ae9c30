#!/usr/bin/env bash
# The installed package as a host's developer uses it: install the build
# into a temporary prefix, build a host program against the installed files
# alone (with CMake's package and again with pkg-config), and restore a job
# with it, driven by the installed `fsrestore control`. The restored tree
# must match the one `fsarchive create` backed up.
#
#   run_install_test.sh BUILD_DIR HOST_SOURCE CXX [HOST_FLAGS]
#
# HOST_FLAGS are the sanitizer flags the engine was built with: a host of a
# sanitized engine is built with them too.
set -euo pipefail

BUILD=$1
HOST_SOURCE=$2
CXX=$3
HOST_FLAGS=${4:-}

T=$(mktemp -d /tmp/fsrestore-install.XXXXXX)
trap 'rm -rf "$T"' EXIT
P=$T/prefix
fail() { echo "FAIL: $*" >&2; exit 1; }
# Nothing of the build tree may be found through the loader's search path.
unset LD_LIBRARY_PATH

echo "== install into $P"
cmake --install "$BUILD" --prefix "$P" >"$T/install.log" || { cat "$T/install.log"; fail "install"; }
LIB=$P/lib
for f in "$LIB/libfsrestore.so.1.0.0" "$LIB/libZBMMclientAPI.so" "$LIB/libZBVSAgentless.so" \
         "$P/bin/fsrestore" "$P/bin/fsarchive" "$LIB/cmake/fsrestore/fsrestoreConfig.cmake" \
         "$LIB/cmake/fsrestore/fsrestoreConfigVersion.cmake" "$LIB/pkgconfig/fsrestore.pc"; do
    [ -f "$f" ] || fail "$f is not installed"
done
[ "$(readlink "$LIB/libfsrestore.so.1")" = libfsrestore.so.1.0.0 ] || fail "libfsrestore.so.1 does not name the library"
[ "$(readlink "$LIB/libfsrestore.so")" = libfsrestore.so.1 ] || fail "libfsrestore.so does not name the soname"
dynamic=$(readelf -d "$LIB/libfsrestore.so.1.0.0")
grep -qF 'Library soname: [libfsrestore.so.1]' <<<"$dynamic" || fail "the library's soname is not libfsrestore.so.1"
# The side libraries the engine loads from its own directory are there, and
# find the engine under its versioned name.
# (ldd's whole output first: grep -q leaves a pipe early.)
for side in libZBMMclientAPI.so libZBVSAgentless.so; do
    deps=$(ldd "$LIB/$side")
    grep -qF "libfsrestore.so.1 => $LIB/libfsrestore.so.1 " <<<"$deps" ||
        fail "$side does not find the installed engine: $deps"
done
for prog in fsrestore fsarchive; do
    deps=$(ldd "$P/bin/$prog")
    grep -qF "libfsrestore.so.1 => $P/bin/../lib/libfsrestore.so.1 " <<<"$deps" ||
        fail "$prog does not find the installed engine: $deps"
done

# The installed headers are the ones a host's includes reach, no more.
INC=$P/include/fsrestore
printf '#include "session/FqnRestore.h"\n#include "platform/messaging/CZbNetwork.h"\n' >"$T/probe.cpp"
"$CXX" -std=c++20 -MM -I"$INC" "$T/probe.cpp" | tr ' \\' '\n\n' | grep "^$INC/" | sort -u >"$T/reached"
find "$INC" -type f | sort >"$T/installed"
diff "$T/reached" "$T/installed" >"$T/headers.diff" || { cat "$T/headers.diff"; fail "installed headers that no host include reaches (>) or missing (<)"; }

echo "== host built with find_package(fsrestore)"
# A copy away from the sources: its includes can reach the installed headers only.
mkdir -p "$T/host-src"
cp "$HOST_SOURCE/CMakeLists.txt" "$HOST_SOURCE/host.cc" "$T/host-src/"
cmake -S "$T/host-src" -B "$T/host-build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_PREFIX_PATH="$P" \
      -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_CXX_FLAGS="$HOST_FLAGS" -DCMAKE_EXE_LINKER_FLAGS="$HOST_FLAGS" \
      -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$T/host-configure.log" ||
    { cat "$T/host-configure.log"; fail "configuring the host"; }
grep -qx "fsrestore_DIR:PATH=$LIB/cmake/fsrestore" "$T/host-build/CMakeCache.txt" ||
    fail "the host did not take the installed package: $(grep fsrestore_DIR "$T/host-build/CMakeCache.txt")"
cmake --build "$T/host-build" >"$T/host-build.log" 2>&1 || { cat "$T/host-build.log"; fail "building the host"; }

echo "== host built with pkg-config"
flags=$(PKG_CONFIG_PATH=$LIB/pkgconfig pkg-config --cflags --libs fsrestore) || fail "pkg-config does not know fsrestore"
# shellcheck disable=SC2086
"$CXX" -std=c++20 -Wall -Wextra -Werror $HOST_FLAGS "$T/host-src/host.cc" -o "$T/host-pc" $flags -Wl,-rpath,"$LIB" ||
    fail "building the host with pkg-config's flags"

echo "== a tree backed up by the installed fsarchive"
mkdir -p "$T/base" "$T/src/tree/docs/nested" "$T/src/tree/empty-dir"
cat >"$T/settings.ini" <<INI
[Base]
dBASEHOME=$T/base
sClientName=installclient
INI
export FSRESTORE_SETTINGS=$T/settings.ini
S=$T/src/tree
printf 'installed engine\n' >"$S/docs/readme.txt"
head -c 1500000 /dev/urandom >"$S/docs/nested/random.bin"
: >"$S/empty"
printf 'mode 0600\n' >"$S/private"; chmod 0600 "$S/private"
ln -s docs/readme.txt "$S/link"
printf 'two names\n' >"$S/hard-a"; ln "$S/hard-a" "$S/hard-b"
touch -d '2001-02-03 04:05:06' "$S/docs/readme.txt" "$S/docs/nested"
"$P/bin/fsarchive" create --id 1 "$S" >"$T/backup.log" 2>&1 || { cat "$T/backup.log"; fail "fsarchive create"; }

listing() { (cd "$1" && find . \( -type l -printf '%p %y -> %l\n' \) -o -printf '%p %y %m %s %Ts %n\n' | sort); }

# One job through a host program: the host takes it on a socket, the
# installed fsrestore drives it.
restore_with() {
    local host=$1 job=$2 dest=$T/dest-$2
    local levels
    levels=$(echo "$T/src/tree" | tr -s '/' '\n' | grep -c .)
    cat >"$T/job-$job.json" <<JOB
{
  "jobId": $job,
  "store": "$T/base/store",
  "destination": "$dest",
  "sourcePaths": [{"path": "$T/src/tree", "stripLevel": $((levels - 1))}],
  "archives": [{"id": 1, "select": "all"}]
}
JOB
    mkdir -p -m 0700 "$T/sock"
    "$host" "$T/sock/host-$job.sock" >"$T/host-$job.log" 2>&1 &
    local hostpid=$! status=0 hoststatus=0
    "$P/bin/fsrestore" control --socket "$T/sock/host-$job.sock" "$T/job-$job.json" >"$T/control-$job.log" 2>&1 ||
        status=$?
    # A controlling side that never reached the host leaves it waiting.
    [ "$status" = 0 ] || kill "$hostpid" 2>/dev/null || true
    wait "$hostpid" || hoststatus=$?
    if [ "$status" != 0 ] || [ "$hoststatus" != 0 ]; then
        cat "$T/control-$job.log" "$T/host-$job.log"
        fail "job $job: fsrestore control ended with $status, the host with $hoststatus"
    fi
    grep -q "host: job ended" "$T/host-$job.log" || fail "job $job: the host did not report the session's end"
    diff <(listing "$S") <(listing "$dest/tree") >"$T/diff-$job" ||
        { cat "$T/diff-$job"; fail "job $job: the restored tree differs from the source (source <, restored >)"; }
    for f in docs/readme.txt docs/nested/random.bin private hard-a; do
        cmp -s "$S/$f" "$dest/tree/$f" || fail "job $job: content of $f differs"
    done
    [ "$(stat -c %i "$dest/tree/hard-a")" = "$(stat -c %i "$dest/tree/hard-b")" ] ||
        fail "job $job: hard-a and hard-b are not one file"
    echo "job $job restored through $(basename "$host"): the trees match"
}

echo "== jobs"
restore_with "$T/host-build/host" 11
restore_with "$T/host-pc" 12

# The restore-to-VM library is loaded by path from the engine's own
# directory: a job into a disk image shows the installed engine finds the
# installed library beside it.
echo "== a job into a disk image through the installed restore-to-VM library"
if [ "$(id -u)" != 0 ] || [ ! -w /dev/loop-control ] || ! command -v mkfs.ext4 >/dev/null ||
   ! command -v debugfs >/dev/null; then
    echo "skipped: needs root, loop devices, mkfs.ext4 and debugfs"
else
    mkfs.ext4 -q -F -E root_owner=0:0 "$T/vm.img" 16M >/dev/null
    levels=$(echo "$T/src/tree" | tr -s '/' '\n' | grep -c .)
    cat >"$T/job-13.json" <<JOB
{
  "jobId": 13,
  "store": "$T/base/store",
  "sourcePaths": [{"path": "$T/src/tree", "stripLevel": $((levels - 1))}],
  "archives": [{"id": 1, "select": "all"}],
  "restoreToVM": {"image": "$T/vm.img", "partition": 0}
}
JOB
    "$P/bin/fsrestore" run "$T/job-13.json" >"$T/run-13.log" 2>&1 || { cat "$T/run-13.log"; fail "job 13 into the image"; }
    for f in docs/readme.txt docs/nested/random.bin private; do
        rm -f "$T/from-image"
        debugfs -R "dump /tree/$f $T/from-image" "$T/vm.img" >/dev/null 2>&1
        cmp -s "$S/$f" "$T/from-image" || fail "job 13: $f in the image differs from the source"
    done
    echo "job 13 restored into the image: the files match"
fi
echo "PASS"
