#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A mutation campaign: N damaged copies of each fixture geometry (and of the Windows set), each
# scanned with paths and recovered whole by the CLI under a time limit, with its peak memory
# measured; every file the receipt calls complete must hold the contents the fixture's manifest
# gives it, unless the damage touched its own record (vandrel-mutate names those). Prints the
# counts of runs, crashes (signals and sanitizer reports), usage faults (exit 2: the program
# refused its own arguments), timeouts, runs over the memory limit and files wrong yet complete,
# and keeps every failing image under build-mutate/failures/. Any of them fails the campaign.
#   bash scripts/mutate.sh [N] [BUILD_DIR] [SEED]   (default 100 copies, build-asan, a random seed)
# The seed is printed: the same N, build and seed damage the images the same way again.
set -euo pipefail
cd "$(dirname "$0")/.."
copies="${1:-100}"
build="${2:-build-asan}"
seed="${3:-$(( (RANDOM << 15 | RANDOM) % 1000000000 ))}"
limit_seconds=60
limit_mib=256
if [ ! -x "$build/src/vandrel-cli" ]; then
  bash scripts/deps.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVANDREL_SANITIZE=ON -DVANDREL_TESTS=ON >/dev/null
fi
cmake --build "$build" --target vandrel-cli vandrel-mkfixture vandrel-mutate >/dev/null
cli="$build/src/vandrel-cli"
work=build-mutate
mkdir -p "$work/images" "$work/failures"
geometries=("512 4096" "512 65536" "4096 4096" "4096 65536" "512 512")
for g in "${geometries[@]}"; do
  set -- $g
  image="$work/images/s$1_c$2.img"
  [ -f "$image" ] && [ -f "$image.manifest.tsv" ] ||
    "$build/tests/fixtures/vandrel-mkfixture" "$image" --sector "$1" --cluster "$2" >/dev/null
done
[ -f "$work/images/windows.img" ] && [ -f "$work/images/windows.img.manifest.tsv" ] ||
  "$build/tests/fixtures/vandrel-mkfixture" "$work/images/windows.img" --windows-set >/dev/null
echo "mutation campaign: seed $seed (again: bash scripts/mutate.sh $copies $build $seed)"
# A sanitizer report is a crash, whatever exit status the program would have had: each sanitizer
# exits with a code of its own, and its report on stderr counts too.
export ASAN_OPTIONS=exitcode=99:detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=exitcode=98:halt_on_error=1
runs=0 crashes=0 usage=0 timeouts=0 over=0 wrong=0 peak_max=0
keep() { # keep NAME IMAGE VERDICT ARGS...: a failing run's image and log
  local name=$1 image=$2 verdict=$3; shift 3
  cp "$image" "$work/failures/$name.img"
  cp "$work/err" "$work/failures/$name.log"
  echo "$name: $verdict: $*"
}
run() { # run NAME IMAGE ARGS...: one command on one damaged image
  local name=$1 image=$2; shift 2
  local status=0
  /usr/bin/time -o "$work/time" -f '%M' timeout "$limit_seconds" "$cli" "$@" >/dev/null 2>"$work/err" || status=$?
  runs=$((runs + 1))
  local peak_kib
  peak_kib=$(tail -n 1 "$work/time" | tr -dc '0-9')
  peak_kib=${peak_kib:-0}
  [ "$peak_kib" -gt "$peak_max" ] && peak_max=$peak_kib
  local verdict=""
  if [ "$status" -eq 124 ]; then timeouts=$((timeouts + 1)); verdict=timeout
  elif [ "$status" -ge 98 ] || grep -qE 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$work/err"; then
    crashes=$((crashes + 1)); verdict="crash (exit $status)"
  elif [ "$status" -eq 2 ]; then usage=$((usage + 1)); verdict="usage fault (exit 2)"
  elif [ "$peak_kib" -gt $((limit_mib * 1024)) ]; then over=$((over + 1)); verdict="over ${limit_mib} MiB"
  fi
  if [ -n "$verdict" ]; then keep "$name" "$image" "$verdict" "$@"; fi
}
# Files the receipt in DIR calls complete whose SHA-256 is not the manifest's, by record and
# stream (the manifest's deleted files whose records were not reused and whose clusters still
# hold them); records in UNVOUCHED ("*": all) are left out. Prints one line each.
wrong_but_complete() { # DIR MANIFEST UNVOUCHED
  [ -f "$1/recovery-receipt.jsonl" ] || return 0
  awk -F'\t' -v unvouched=" $3 " '
    function field(line, re) { return match(line, re) ? substr(line, RSTART, RLENGTH) : "" }
    FNR == NR { if (FNR > 1 && $2 == 1 && $3 == 0 && $4 == 0 && $5 == 1) sha[$1 ":" $10] = $7; next }
    {
      record = field($0, "\"record\":[0-9]+"); sub(/.*:/, "", record)
      if (record == "" || field($0, "\"status\":\"complete\"") == "") next
      # The stream follows the name after a ":" (a name holds none), the name the last "/".
      source = field($0, "\"source_path\":\"([^\"\\\\]|\\\\.)*\""); sub(/^"source_path":"/, "", source)
      sub(/"$/, "", source); sub(/.*\//, "", source)
      stream = source; if (!sub(/^[^:]*:/, "", stream)) stream = ""
      key = record ":" stream
      if (!(key in sha) || index(unvouched, " * ") || index(unvouched, " " record " ")) next
      digest = field($0, "\"sha256\":\"[0-9a-f]*\""); sub(/^"sha256":"/, "", digest); sub(/"$/, "", digest)
      if (digest != sha[key]) print key " (" source "): complete, SHA-256 " digest ", the manifest " sha[key]
    }' "$2" "$1/recovery-receipt.jsonl"
}
for base in "$work"/images/*.img; do
  for i in $(seq 1 "$copies"); do
    name="$(basename "$base" .img)-$i"
    damaged="$work/damaged.img"
    mutation=$("$build/tests/fixtures/vandrel-mutate" "$base" "$damaged" "$((seed + i))")
    unvouched=$(sed -n 's/^unvouched//p' <<<"$mutation")
    run "$name-scan" "$damaged" scan "$damaged" --paths
    rm -rf "$work/out"
    run "$name-recover" "$damaged" recover "$damaged" --all -d "$work/out" --paths
    found=$(wrong_but_complete "$work/out" "$base.manifest.tsv" "$unvouched")
    if [ -n "$found" ]; then
      wrong=$((wrong + $(wc -l <<<"$found")))
      printf '%s\n' "$found" >"$work/err"
      keep "$name-recover" "$damaged" "files wrong yet complete after $(head -n 1 <<<"$mutation")" recover --all
      sed 's/^/  /' <<<"$found"
    fi
  done
done
rm -rf "$work/out" "$work/damaged.img"
echo "mutation campaign (seed $seed): $runs runs, $crashes crashes, $usage usage faults, $timeouts timeouts," \
     "$over over ${limit_mib} MiB, $wrong files wrong yet complete; largest peak $((peak_max / 1024)) MiB"
[ "$crashes" -eq 0 ] && [ "$usage" -eq 0 ] && [ "$timeouts" -eq 0 ] && [ "$over" -eq 0 ] && [ "$wrong" -eq 0 ]
