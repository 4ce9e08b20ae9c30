#!/usr/bin/env bash
# The demo: back a sample tree with every kind of item up into a local
# archive store, restore it out of place with a real session, and show the
# summary and a comparison of the two trees.
set -euo pipefail

BIN=${1:-build/release}
DEMO=${DEMO_DIR:-$(mktemp -d /tmp/fsrestore-demo.XXXXXX)}
SRC="$DEMO/sample"
OUT="$DEMO/restored"
mkdir -p "$DEMO/base"
cat > "$DEMO/settings.ini" <<INI
[Base]
dBASEHOME=$DEMO/base
sClientName=demo-client
[FileSystemAgent]
nCreateRawDeviceOnRestore=1
nRestoreSockets=1
INI
export FSRESTORE_SETTINGS="$DEMO/settings.ini"

echo "== sample tree in $SRC"
rm -rf "$SRC" "$OUT"
mkdir -p "$SRC/docs/nested" "$SRC/emptydir" "$SRC/readonly"
printf 'hello from the demo\n' > "$SRC/docs/readme.txt"
printf 'deeper\n' > "$SRC/docs/nested/deep.txt"
: > "$SRC/empty"
head -c 3000000 /dev/urandom > "$SRC/docs/random.bin"
truncate -s 64M "$SRC/sparse.img"
printf 'data in the middle' | dd of="$SRC/sparse.img" bs=1 seek=$((32 * 1024 * 1024)) conv=notrunc status=none
printf '#!/bin/sh\necho setuid\n' > "$SRC/setuid-tool"; chmod 4755 "$SRC/setuid-tool"
mkdir -p "$SRC/shared"; chmod 1777 "$SRC/shared"
printf 'read only\n' > "$SRC/readonly/file"; chmod 0555 "$SRC/readonly"
ln -s docs/readme.txt "$SRC/link-relative"
ln -s /etc/hostname "$SRC/link-absolute"
printf 'one inode, two names\n' > "$SRC/hardlink-a"; ln "$SRC/hardlink-a" "$SRC/hardlink-b"
mkfifo "$SRC/fifo"
python3 -c "import socket,sys; s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1])" "$SRC/socket" 2>/dev/null || true
printf 'spaces\n' > "$SRC/name with spaces"
printf 'accents\n' > "$SRC/caf$(printf '\xc3\xa9')"
if [ "$(id -u)" = 0 ]; then
    mknod "$SRC/chardev" c 1 3
    printf 'owned\n' > "$SRC/owned"; chown 1234:5678 "$SRC/owned"
fi
if command -v setfacl >/dev/null && setfacl -m u:1001:r "$SRC/docs/readme.txt" 2>/dev/null; then
    setfacl -d -m g:2002:rwx "$SRC/docs"
fi

echo "== backup"
"$BIN/fsarchive" create --store "$DEMO/store" --id 1 --replace "$SRC"

levels=$(echo "$SRC" | tr -s '/' '\n' | grep -c .)
cat > "$DEMO/job.json" <<JOB
{
  "jobId": 1,
  "store": "$DEMO/store",
  "destination": "$OUT",
  "sourcePaths": [{"path": "$SRC", "stripLevel": $((levels - 1))}],
  "archives": [{"id": 1, "select": "all"}],
  "options": ["restoreAcls"]
}
JOB

echo "== restore"
status=0
"$BIN/fsrestore" run "$DEMO/job.json" || status=$?

echo "== comparison of the source and the restored tree"
listing() {
    (cd "$1" && find . \( -type l -printf '%p %y -> %l\n' \) -o -printf '%p %y %m %U:%G %s %Ts\n' | sort)
}
if diff <(listing "$SRC") <(listing "$OUT/sample") >"$DEMO/differences"; then
    echo "names, types, modes, owners, sizes, times and link targets match"
else
    echo "differences (source <, restored >):"
    cat "$DEMO/differences"
fi
for f in docs/random.bin docs/readme.txt hardlink-a; do
    cmp -s "$SRC/$f" "$OUT/sample/$f" && echo "content of $f matches" || echo "content of $f DIFFERS"
done
if [ "$(stat -c %i "$OUT/sample/hardlink-a")" = "$(stat -c %i "$OUT/sample/hardlink-b")" ]; then
    echo "hardlink-a and hardlink-b are one inode"
fi
echo "sparse.img uses $(du -k "$OUT/sample/sparse.img" | cut -f1) KiB of its 64 MiB"
echo "demo files are in $DEMO"
exit $status
