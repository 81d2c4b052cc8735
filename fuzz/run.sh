#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan), seeds them from fixture volumes,
# and runs each for SECONDS (default 600). Corpora grow in fuzz/corpus/; findings (crashes, slow
# inputs, inputs that pass the memory limit) land in fuzz/regressions/TARGET/, make the run fail,
# and once committed are replayed by every build's tests. FUZZ_BUILD names a build that has the
# targets already (scripts/test.sh's, which builds the tests and the targets in one tree).
#   bash fuzz/run.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(boot_sector fixup attributes data_runs stream_copy lznt1 scan_record path_resolver partitions mft_layout fve_metadata sweep carve volume)
build="${FUZZ_BUILD:-build-fuzz}"
if [ "$build" = build-fuzz ]; then
  bash scripts/deps.sh
  command -v clang++ >/dev/null || { sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo; DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq clang libclang-rt-dev >/dev/null; }
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANDREL_FUZZ=ON \
    -DVANDREL_TESTS=OFF -DVANDREL_GUI=OFF >/dev/null
  cmake --build build-fuzz >/dev/null
fi
[ -d "$build/seeds" ] || "$build/fuzz/vandrel-fuzz-seeds" "$build/seeds"
status=0
for t in "${targets[@]}"; do
  mkdir -p "fuzz/corpus/$t" "fuzz/regressions/$t"
  seeds="$build/seeds/$t"
  [ -d "$seeds" ] || seeds=""
  log="$build/fuzz_$t.log"
  if ! "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=1024 -max_len=70000 \
       -artifact_prefix="fuzz/regressions/$t/" "fuzz/corpus/$t" $seeds >"$log" 2>&1; then
    echo "fuzz_$t: FINDING (see $log and fuzz/regressions/$t/)"
    status=1
  fi
  { grep -E "^#[0-9]+" "$log" || true; } | tail -n 1 | sed "s/^/fuzz_$t: /"
done
exit $status
