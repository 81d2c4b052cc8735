#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A mutation campaign: N damaged copies of each fixture geometry (and of the Windows set), each
# scanned with paths and recovered whole by the CLI under a time limit, with its peak memory
# measured. Prints the counts of runs, crashes (signals and sanitizer reports), timeouts and runs
# over the memory limit, and keeps every failing image under build-mutate/failures/.
#   bash scripts/mutate.sh [N] [BUILD_DIR]     (default 100 copies, build-asan)
set -euo pipefail
cd "$(dirname "$0")/.."
copies="${1:-100}"
build="${2:-build-asan}"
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
  [ -f "$image" ] || "$build/tests/fixtures/vandrel-mkfixture" "$image" --sector "$1" --cluster "$2" >/dev/null
done
[ -f "$work/images/windows.img" ] || "$build/tests/fixtures/vandrel-mkfixture" "$work/images/windows.img" --windows-set >/dev/null
# A sanitizer report is a crash, whatever exit status the program would have had.
export ASAN_OPTIONS=exitcode=99:detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=exitcode=99:halt_on_error=1
runs=0 crashes=0 timeouts=0 over=0 peak_max=0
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
  elif [ "$status" -ge 99 ] || [ "$status" -eq 2 ]; then crashes=$((crashes + 1)); verdict="crash (exit $status)"
  elif [ "$peak_kib" -gt $((limit_mib * 1024)) ]; then over=$((over + 1)); verdict="over ${limit_mib} MiB"
  fi
  if [ -n "$verdict" ]; then
    cp "$image" "$work/failures/$name.img"
    cp "$work/err" "$work/failures/$name.log"
    echo "$name: $verdict: $*"
  fi
}
for base in "$work"/images/*.img; do
  for i in $(seq 1 "$copies"); do
    name="$(basename "$base" .img)-$i"
    damaged="$work/damaged.img"
    what=$("$build/tests/fixtures/vandrel-mutate" "$base" "$damaged" "$i")
    run "$name-scan" "$damaged" scan "$damaged" --paths
    rm -rf "$work/out"
    run "$name-recover" "$damaged" recover "$damaged" --all -d "$work/out" --paths
    : "$what"
  done
done
rm -rf "$work/out" "$work/damaged.img"
echo "mutation campaign: $runs runs, $crashes crashes, $timeouts timeouts, $over over ${limit_mib} MiB;" \
     "largest peak $((peak_max / 1024)) MiB"
[ "$crashes" -eq 0 ] && [ "$timeouts" -eq 0 ] && [ "$over" -eq 0 ]
