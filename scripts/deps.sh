#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what Vandrel needs to build and test on Debian 12. Skips apt-get when all is there.
set -euo pipefail
packages=(bc time build-essential cmake ninja-build pkg-config libgtest-dev libicu-dev ntfs-3g ntfs-3g-dev sleuthkit testdisk
          qt6-base-dev libgl-dev xvfb xauth clang libclang-rt-dev
          libssl-dev nlohmann-json3-dev zlib1g-dev libsqlite3-dev dpkg-dev desktop-file-utils appstream psmisc
          g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64
          libewf-dev libvhdi-dev libvmdk-dev libqcow-dev libbde-dev libbfio-dev libvshadow-dev libvshadow-utils ewf-tools qemu-utils dislocker fdisk)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
