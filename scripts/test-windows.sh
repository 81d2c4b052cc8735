#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Cross-builds vandrel-cli.exe for 64-bit Windows with MinGW-w64 and runs under Wine the list's
# tests (sorting through Windows' collation, searching, the rows) and the .exe against the
# Linux build on the standard fixture volumes: every geometry, the Windows-like set, and a
# partition of an MBR disk image. Its scan (with paths, as TSV, JSON Lines and sorted by name) and
# its info must be byte for byte the Linux build's; volumes must list without failing.
#   bash scripts/test-windows.sh [LINUX-BUILD]     (default build-asan, as scripts/test.sh leaves it)
set -euo pipefail
cd "$(dirname "$0")/.."
linux=${1:-build-asan}
bash scripts/deps.sh
cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DVANDREL_TESTS=ON -DVANDREL_WERROR=ON >/dev/null
cmake --build build-windows --target vandrel-cli test_list

# A prefix of its own, quiet, and no offer to install Mono or Gecko (nothing here needs them).
export WINEPREFIX="$PWD/build-windows/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
exe=build-windows/src/vandrel-cli.exe
"$wine" build-windows/tests/windows/test_list.exe --gtest_brief=1

cli="$linux/src/vandrel-cli"
mkfixture="$linux/tests/fixtures/vandrel-mkfixture"
images=build-windows/images
rm -rf "$images" && mkdir -p "$images"

volumes=()
for geometry in "512 512" "512 4096" "512 65536" "4096 4096" "4096 65536"; do
  read -r sector cluster <<< "$geometry"
  "$mkfixture" "$images/s${sector}_c$cluster.img" --sector "$sector" --cluster "$cluster" >/dev/null
  volumes+=("$images/s${sector}_c$cluster.img")
done
"$mkfixture" "$images/windows.img" --windows-set >/dev/null
volumes+=("$images/windows.img")
# One NTFS partition at sector 2048 of an MBR disk.
dd if=/dev/zero of="$images/disk.img" bs=1M count=1 status=none
cat "$images/s512_c4096.img" >> "$images/disk.img"
le32() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }
sectors=$(($(stat -c %s "$images/s512_c4096.img") / 512))
# Entry 1 at byte 446: not bootable, no CHS, type 07 (NTFS), first sector, sector count; then 55 AA.
printf "\\x00\\xff\\xff\\xff\\x07\\xff\\xff\\xff$(le32 2048)$(le32 "$sectors")" |
  dd of="$images/disk.img" bs=1 seek=446 conv=notrunc status=none
printf '\x55\xaa' | dd of="$images/disk.img" bs=1 seek=510 conv=notrunc status=none
volumes+=("$images/disk.img@1")

failed=0
check() { # what, then the arguments both programs get
  local what=$1; shift
  local windows=0 linux=0
  "$wine" "$exe" "$@" >"$images/out.exe" 2>"$images/err.exe" || windows=$?
  "$cli" "$@" >"$images/out.linux" 2>"$images/err.linux" || linux=$?
  if [ "$windows" -ne "$linux" ] || ! cmp -s "$images/out.exe" "$images/out.linux"; then
    echo "FAIL: $what: vandrel-cli.exe $* (exit $windows) differs from the Linux build (exit $linux):"
    diff "$images/out.exe" "$images/out.linux" | head -20 || true
    tail -5 "$images/err.exe" "$images/err.linux"
    failed=1
  else
    echo "ok: $what"
  fi
}
for v in "${volumes[@]}"; do
  check "scan --paths $(basename "$v")" scan "$v" --paths
  check "scan --format json $(basename "$v")" scan "$v" --format json
  check "scan --sort name $(basename "$v")" scan "$v" --sort name
  check "info $(basename "$v")" info "$v"
done
# Wine's drives are directories of this machine, not devices: each is listed, some as unreadable
# (exit 1), and nothing crashes.
status=0
listed=$("$wine" "$exe" volumes 2>/dev/null) || status=$?
if [ "$status" -le 1 ] && [ -n "$listed" ]; then echo "ok: volumes"; else echo "FAIL: volumes (exit $status)"; failed=1; fi
exit $failed
