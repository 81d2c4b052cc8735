#!/usr/bin/env bash
# Benchmark: builds one large NTFS volume once (under bench/data/), then times in one run the
# scan with and without paths, the floor (a sequential read of the MFT's bytes), The Sleuth Kit's
# fls and ntfs-3g's ntfsundelete on the same image; then recover-all against tsk_recover, and one
# large file against dd of its clusters. Each figure is the best of three warm-cache runs.
#   bash bench/run.sh [FILES]     (default 200000 files, a quarter of them deleted)
set -euo pipefail
cd "$(dirname "$0")/.."
files="${1:-200000}"
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANDREL_TESTS=OFF >/dev/null
cmake --build build >/dev/null
cli=build/src/vandrel-cli
data=bench/data
image="$data/bulk-$files.img"
mkdir -p "$data"
if [ ! -f "$image" ]; then
  echo "Building $image ($files files, one large deleted file)..."
  build/tests/fixtures/vandrel-mkfixture "$image.part" --no-standard --bulk "$files" --large $((256 << 20)) \
    --size $(( (files / 1000 + 1) * (12 << 20) + (512 << 20) ))
  mv "$image.part" "$image"
fi

best() { # best wall time of three runs of a command, in seconds
  local best=""
  for _ in 1 2 3; do
    local start end t
    start=$(date +%s.%N); "$@" >/dev/null 2>&1 || true; end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
  done
  printf '%.3f' "$best"
}
ratio() { printf '%.2f' "$(echo "$1 / $2" | bc -l)"; }

# The MFT's extents, from istat: "Starting address: LCN, length: N".
cluster=$(fsstat "$image" | awk -F': ' '/^Cluster Size/ {print $2}')
runs=$(istat -r "$image" 0 | awk '/Type: \$DATA/ {on=1; next} /Type:/ {on=0} on && /Starting address/ {gsub(",", ""); print $3, $5}')
read_mft() {
  while read -r lcn len; do
    dd if="$image" of=/dev/null bs=1M iflag=skip_bytes,count_bytes skip=$((lcn * cluster)) count=$((len * cluster)) status=none
  done <<< "$runs"
}
records=$($cli info "$image" | awk -F': ' '/^Number of Records/ {print $2; exit}')
deleted=$($cli scan "$image" 2>/dev/null | tail -n +2 | wc -l)
echo "Volume: $image, $records MFT records, $deleted deleted files listed, MFT extents: $(echo "$runs" | wc -l)"

floor=$(best read_mft)
scan=$(best $cli scan "$image")
paths=$(best $cli scan "$image" --paths)
fls=$(best fls -r -d -p "$image")
undelete=$(best ntfsundelete "$image" --scan --force)
echo
printf '%-34s %9s %9s\n' "scan" "seconds" "x floor"
printf '%-34s %9s %9s\n' "floor: read the MFT's bytes" "$floor" "1.00"
printf '%-34s %9s %9s\n' "vandrel-cli scan" "$scan" "$(ratio "$scan" "$floor")"
printf '%-34s %9s %9s\n' "vandrel-cli scan --paths" "$paths" "$(ratio "$paths" "$floor")"
printf '%-34s %9s %9s\n' "fls -r -d -p" "$fls" "$(ratio "$fls" "$floor")"
printf '%-34s %9s %9s\n' "ntfsundelete --scan" "$undelete" "$(ratio "$undelete" "$floor")"

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
recover_all() { rm -rf "$out/v"; $cli recover "$image" --all -d "$out/v"; }
tsk_all() { rm -rf "$out/t"; tsk_recover "$image" "$out/t"; }
ours=$(best recover_all)
theirs=$(best tsk_all)
bytes=$(du -sb "$out/v" | cut -f1)
echo
printf '%-34s %9s %9s %9s\n' "recover every deleted file" "seconds" "MB/s" "x tsk"
printf '%-34s %9s %9.1f %9s\n' "vandrel-cli recover --all" "$ours" "$(echo "$bytes / $ours / 1000000" | bc -l)" "$(ratio "$ours" "$theirs")"
printf '%-34s %9s %9.1f %9s\n' "tsk_recover" "$theirs" "$(echo "$bytes / $theirs / 1000000" | bc -l)" "1.00"

large=$($cli scan "$image" --format json 2>/dev/null | grep '"name":"large.bin"')
record=$(echo "$large" | sed 's/.*"record":\([0-9]*\).*/\1/')
size=$(echo "$large" | sed 's/.*"size":\([0-9]*\).*/\1/')
large_runs=$(istat -r "$image" "$record" | awk '/Type: \$DATA/ {on=1; next} /Type:/ {on=0} on && /Starting address/ {gsub(",", ""); print $3, $5}')
dd_large() {
  while read -r lcn len; do
    dd if="$image" of="$out/dd.bin" bs=1M iflag=skip_bytes,count_bytes oflag=append conv=notrunc skip=$((lcn * cluster)) count=$((len * cluster)) status=none
  done <<< "$large_runs"
  rm -f "$out/dd.bin"
}
one=$(best $cli recover "$image" "$record" -o "$out/large.bin")
ddt=$(best dd_large)
echo
printf '%-34s %9s %9s %9s\n' "one large file ($((size >> 20)) MiB)" "seconds" "MB/s" "x dd"
printf '%-34s %9s %9.1f %9s\n' "vandrel-cli recover" "$one" "$(echo "$size / $one / 1000000" | bc -l)" "$(ratio "$one" "$ddt")"
printf '%-34s %9s %9.1f %9s\n' "dd of its clusters" "$ddt" "$(echo "$size / $ddt / 1000000" | bc -l)" "1.00"
