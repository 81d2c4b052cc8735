#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Cross-builds vandrel-cli.exe for 64-bit Windows with MinGW-w64 and runs under Wine the list's
# tests (sorting through Windows' collation, searching, the rows), the output names' tests, and
# the .exe against the Linux build on the standard fixture volumes: every geometry, the
# Windows-like set, and a partition of an MBR disk image. Its scan (with paths, as TSV, JSON Lines
# and sorted by name) and its info must be byte for byte the Linux build's; what it recovers must
# be the Linux build's tree and receipt and the manifest's contents; volumes must list without
# failing.
#   bash scripts/test-windows.sh [LINUX-BUILD]     (default build-asan, as scripts/test.sh leaves it)
set -euo pipefail
cd "$(dirname "$0")/.."
linux=${1:-build-asan}
bash scripts/deps.sh
# The container and BitLocker libraries, cross-built once into a cache (a missing one leaves its
# format out of the build, and out of the checks below).
libs=${VANDREL_WINDOWS_LIBS:-${HOME:-$PWD}/.cache/vandrel/windows-libs}
bash scripts/windows-libs.sh "$libs" || echo "windows-libs: none built: the Windows build reads raw images only"
have_library() { [ -f "$libs/windows-libs.stamp" ] && awk -v n="$1" '$1 == n && NF == 2 { f = 1 } END { exit !f }' "$libs/windows-libs.stamp"; }
cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DVANDREL_TESTS=ON -DVANDREL_WERROR=ON -DVANDREL_WINDOWS_LIBS="$libs" >/dev/null
cmake --build build-windows --target vandrel-cli test_list test_output_names

# A prefix of its own, quiet, and no offer to install Mono or Gecko (nothing here needs them).
export WINEPREFIX="$PWD/build-windows/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
exe=build-windows/src/vandrel-cli.exe
"$wine" build-windows/tests/windows/test_list.exe --gtest_brief=1
"$wine" build-windows/tests/windows/test_output_names.exe --gtest_brief=1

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
# A sanitizer report from the Linux build fails a check whatever the two exit statuses: it exits
# with a code of its own, and its report on stderr counts too.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}exitcode=99"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}halt_on_error=1:exitcode=98"
sanitizer_report() { # EXIT-STATUS of the Linux build
  [ "$1" -eq 99 ] || [ "$1" -eq 98 ] || grep -qE 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$images/err.linux"
}
check() { # what, then the arguments both programs get
  local what=$1; shift
  local windows=0 linux=0
  "$wine" "$exe" "$@" >"$images/out.exe" 2>"$images/err.exe" || windows=$?
  "$cli" "$@" >"$images/out.linux" 2>"$images/err.linux" || linux=$?
  if sanitizer_report "$linux" || [ "$windows" -ne "$linux" ] || ! cmp -s "$images/out.exe" "$images/out.linux"; then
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
# What the Windows build recovers: the whole tree and its receipt as the Linux build writes them,
# every file the manifest lists as recoverable, byte for byte, and a receipt that verifies.
manifest_check() { # OUTPUT-DIR MANIFEST
  local dir=$1 problems=0 line source record
  declare -A status=() digest=() output=()
  # Each file by its record and stream: a path can be unknown ("*/name") where its parent is gone.
  while IFS= read -r line; do
    record=$(grep -oE '"record":[0-9]+' <<<"$line" | cut -d: -f2)
    source=$(grep -oE '"source_path":"[^"]*"' <<<"$line" | cut -d'"' -f4)
    source=$record:$(sed -E 's#.*/##; s#^[^:]*(:|$)##' <<<"$source")
    status[$source]=$(grep -oE '"status":"[a-z]+"' <<<"$line" | cut -d'"' -f4)
    digest[$source]=$(grep -oE '"sha256":"[0-9a-f]*"' <<<"$line" | cut -d'"' -f4)
    output[$source]=$(grep -oE '"output":"[^"]*"' <<<"$line" | cut -d'"' -f4)
  done <"$dir/recovery-receipt.jsonl"
  # Deleted files and their streams whose records were not reused: each must be in the receipt;
  # those whose clusters still hold them, complete and exact.
  local expected=0 intact sha
  while IFS=$'\t' read -r intact sha source; do
    expected=$((expected + 1))
    if [ -z "${status[$source]:-}" ]; then
      echo "  record:stream $source is not in the receipt"; problems=1
    elif [ "$intact" = 1 ] && { [ "${status[$source]}" != complete ] || [ "${digest[$source]}" != "$sha" ] ||
                                [ "$(sha256sum <"$dir/${output[$source]}" | cut -d' ' -f1)" != "$sha" ]; }; then
      echo "  $source (${output[$source]}): ${status[$source]}, not the manifest's contents"; problems=1
    fi
  done < <(awk -F'\t' 'NR > 1 && $2 == 1 && $3 == 0 && $4 == 0 {
    print $5 "\t" $7 "\t" $1 ":" $10 }' "$2")
  if [ "${#status[@]}" -ne "$expected" ]; then
    echo "  the receipt has ${#status[@]} files, the manifest $expected"; problems=1
  fi
  return $problems
}
times() { # each recovered file's modification time, which is its record's
  (cd "$1" && find . -type f ! -name recovery-receipt.jsonl -printf '%P %T@\n' | sort)
}
recover_check() { # VOLUME MANIFEST [OPTIONS...]
  local volume=$1 manifest=$2 name windows=0 linux=0
  shift 2
  name=$(basename "$volume")
  rm -rf "$images/rec.exe" "$images/rec.linux"
  "$wine" "$exe" recover "$volume" --all -d "$images/rec.exe" --paths "$@" >"$images/out.exe" 2>"$images/err.exe" ||
    windows=$?
  "$cli" recover "$volume" --all -d "$images/rec.linux" --paths "$@" >"$images/out.linux" 2>"$images/err.linux" ||
    linux=$?
  if sanitizer_report "$linux" || [ "$windows" -ne "$linux" ] || ! cmp -s "$images/out.exe" "$images/out.linux" ||
     ! diff -r "$images/rec.exe" "$images/rec.linux" >"$images/diff" 2>&1 ||
     ! diff <(times "$images/rec.exe") <(times "$images/rec.linux") >"$images/diff" 2>&1; then
    echo "FAIL: recover --all --paths $name (exit $windows) differs from the Linux build's (exit $linux):"
    head -20 "$images/diff"; tail -5 "$images/err.exe" "$images/err.linux"
    failed=1
  elif ! manifest_check "$images/rec.exe" "$manifest"; then
    echo "FAIL: recover --all --paths $name: not what the manifest says"; failed=1
  elif ! "$wine" "$exe" verify "$images/rec.exe" >/dev/null 2>&1; then
    echo "FAIL: verify of recover --all --paths $name"; failed=1
  else
    echo "ok: recover --all --paths $name, as the manifest and the Linux build"
  fi
}
for v in "${volumes[@]}"; do
  manifest=${v%@1}.manifest.tsv
  [ "$v" = "$images/disk.img@1" ] && manifest=$images/s512_c4096.img.manifest.tsv
  recover_check "$v" "$manifest"
done

# Containers, read through the same libraries built for Windows: each lists and recovers as the
# Linux build reads it (and so as the raw image, which the Linux tests hold it to).
raw=$images/s512_c4096.img
containers=()
if have_library libewf; then
  # Stored, in 8 MiB segments: a set of several files.
  ewfacquirestream -q -c none -S 8MiB -t "$images/c" <"$raw" >/dev/null
  containers+=("$images/c.E01")
fi
have_library libvhdi && qemu-img convert -O vhdx "$raw" "$images/c.vhdx" && containers+=("$images/c.vhdx")
have_library libqcow && qemu-img convert -c -O qcow2 "$raw" "$images/c.qcow2" && containers+=("$images/c.qcow2")
have_library libvmdk && qemu-img convert -O vmdk -o subformat=streamOptimized "$raw" "$images/c.vmdk" &&
  containers+=("$images/c.vmdk")
for c in "${containers[@]}"; do
  check "scan --paths $(basename "$c")" scan "$c" --paths
  check "info $(basename "$c")" info "$c"
done
for c in "${containers[@]:0:2}"; do
  recover_check "$c" "$raw.manifest.tsv"
done
# BitLocker: a volume made by Windows, given the fixture as its contents through dislocker where
# this machine can (root and FUSE); locked, with a wrong key and unlocked.
if have_library libbde; then
  tar -xJf tests/data/bitlk-images.tar.xz -C "$images" bitlk-images/bitlk-aes-xts-128.img
  bitlocker=$images/bitlk-images/bitlk-aes-xts-128.img
  echo anaconda >"$images/password"
  echo not-anaconda >"$images/wrong"
  check "locked BitLocker volume" scan "$bitlocker"
  check "BitLocker volume, wrong password" scan "$bitlocker" --password-file "$images/wrong"
  mkdir -p "$images/unlocked"
  if command -v dislocker >/dev/null && [ -w /dev/fuse ] &&
     dislocker -V "$bitlocker" -uanaconda -- "$images/unlocked" 2>/dev/null; then
    dd if="$raw" of="$images/unlocked/dislocker-file" bs=1M conv=notrunc status=none && sync
    umount "$images/unlocked" 2>/dev/null || fusermount -u "$images/unlocked"
    check "scan --paths BitLocker (XTS-AES 128)" scan "$bitlocker" --paths --password-file "$images/password"
    recover_check "$bitlocker" "$raw.manifest.tsv" --password-file "$images/password"
  else
    check "info BitLocker (XTS-AES 128)" info "$bitlocker" --password-file "$images/password"
  fi
fi

# One file: to a file with its receipt, and through a pipe; never onto the examined image.
image=$images/s512_c4096.img
record="" sha=""
read -r record sha < <(awk -F'\t' 'NR > 1 && $2 == 1 && $3 == 0 && $4 == 0 && $5 == 1 && $6 > 4096 && $10 == "" {
  print $1, $7; exit }' "$image.manifest.tsv") || true
[ -n "$record" ] || { echo "FAIL: no intact deleted file in $image.manifest.tsv"; exit 1; }
rm -f "$images/one" "$images/one.receipt"
cp "$image" "$images/examined.img"
one() { "$wine" "$exe" recover "$images/examined.img" "$record" "$@" 2>"$images/err.exe"; }
if one -o "$images/one" --receipt "$images/one.receipt" && [ "$(sha256sum <"$images/one" | cut -d' ' -f1)" = "$sha" ] &&
   grep -q "\"sha256\":\"$sha\"" "$images/one.receipt" &&
   [ "$(one -o - | sha256sum | cut -d' ' -f1)" = "$sha" ]; then
  echo "ok: recover record $record -o FILE --receipt, and -o - through a pipe"
else
  echo "FAIL: recover record $record -o FILE / -o -"; tail -3 "$images/err.exe"; failed=1
fi
status=0
one -o "$images/examined.img" || status=$?
if [ "$status" -eq 1 ] && grep -q "it is the examined volume" "$images/err.exe" && cmp -s "$image" "$images/examined.img"; then
  echo "ok: recover -o onto the examined image is refused, the image unchanged"
else
  echo "FAIL: recover -o onto the examined image (exit $status)"; tail -3 "$images/err.exe"; failed=1
fi
# On Windows "IMAGE:x" names a stream of the image itself.
status=0
one -o "$images/one" --receipt "$images/examined.img:x" || status=$?
if [ "$status" -eq 1 ] && grep -q "it names a stream of another file" "$images/err.exe" &&
   cmp -s "$image" "$images/examined.img" && ! ls "$images" | grep -q ':'; then
  echo "ok: a receipt named as a stream of the examined image is refused"
else
  echo "FAIL: --receipt IMAGE:x (exit $status)"; tail -3 "$images/err.exe"; failed=1
fi

# Wine's drives are directories of this machine, not devices: each is listed, some as unreadable
# (exit 1), and nothing crashes.
status=0
listed=$("$wine" "$exe" volumes 2>/dev/null) || status=$?
if [ "$status" -le 1 ] && [ -n "$listed" ]; then echo "ok: volumes"; else echo "FAIL: volumes (exit $status)"; failed=1; fi
exit $failed
