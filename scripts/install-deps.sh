#!/usr/bin/env bash
# Installs, with apt-get, only the packages the build and the tests need that are not already here.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libboost-dev libacl1-dev nlohmann-json3-dev zlib1g-dev
  libgtest-dev libgmock-dev googletest
  acl attr strace python3
  mariadb-server-core mariadb-client
  postgresql-15
  libbtrfsutil-dev btrfs-progs
  liblucene++-dev
  libcrypt-dev libssl-dev passwd
  e2fsprogs fdisk xfsprogs
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
