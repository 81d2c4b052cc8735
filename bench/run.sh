#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Benchmark: builds one large NTFS volume once (under bench/data/), then times in one run the
# scan with and without paths, the floor (a sequential read of the MFT's bytes), The Sleuth Kit's
# fls and ntfs-3g's ntfsundelete on the same image; then recover-all against tsk_recover and
# ntfsundelete; then one large fragmented file against dd of its clusters and icat. Each figure is
# the best of three warm-cache runs; peak memory is the largest of them. Recovered contents are
# checked against the builder's manifest. Then the deep scan, whose sweep reads the whole volume,
# against dd reading it and against PhotoRec carving it; and the carving pass, against dd and
# PhotoRec, with the files each gets back exact from the carving fixtures.
#   bash bench/run.sh [--deep-only|--carve-only] [FILES]     (default 200000 files, a quarter of them deleted)
# --deep-only runs the deep scan's and carving's sections alone; VANDREL_BENCH_SKIP_DEEP=1 leaves them out of the
# full run, VANDREL_BENCH_SKIP_PHOTOREC=1 leaves PhotoRec out of it.
set -euo pipefail
cd "$(dirname "$0")/.."
deep_only=""
carve_only=""
if [ "${1:-}" = --deep-only ]; then deep_only=1; shift; fi
if [ "${1:-}" = --carve-only ]; then carve_only=1; shift; fi
files="${1:-200000}"
large_bytes=$((1 << 30))
large_fragments=8
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANDREL_TESTS=OFF >/dev/null
cmake --build build >/dev/null
cli=build/src/vandrel-cli
data=bench/data
image="$data/bulk-$files-large$((large_bytes >> 20))m-$large_fragments.img"
manifest="$image.manifest.tsv"
mkdir -p "$data"
if [ ! -f "$image" ] || [ ! -f "$manifest" ]; then
  echo "Building $image ($files files, one large deleted file in $large_fragments pieces)..."
  start=$(date +%s)
  build/tests/fixtures/vandrel-mkfixture "$image.part" --no-standard --bulk "$files" --large "$large_bytes" \
    --large-fragments "$large_fragments" --size $(( (files / 1000 + 1) * (12 << 20) + large_bytes + (512 << 20) ))
  mv "$image.part.manifest.tsv" "$manifest"
  mv "$image.part" "$image"
  echo "Built in $(( $(date +%s) - start )) s, $(du -h "$image" | cut -f1) on disk"
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

best_of() { # best wall time of N runs of a command, in seconds
  local n=$1 best=""; shift
  for _ in $(seq "$n"); do
    local start end t
    start=$(date +%s.%N); "$@" >/dev/null 2>&1 || true; end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
  done
  printf '%.3f' "$best"
}
best() { best_of 3 "$@"; }
ratio() { printf '%.2f' "$(echo "$1 / $2" | bc -l)"; }
mbps() { printf '%.1f' "$(echo "$1 / $2 / 1000000" | bc -l)"; }
# Runs a command under /usr/bin/time, keeping its peak memory and exit status in $out/NAME.time.
timed() { local name=$1; shift; /usr/bin/time -a -o "$out/$name.time" -f '%M' "$@"; }
# The largest peak memory of a command's runs, in MiB, and " (exit N)" if a run failed.
peak() {
  awk '/non-zero status/ {failed = $NF} /^[0-9]+$/ && $1 > max {max = $1}
       END {printf "%d%s", max / 1024, failed != "" ? " (exit " failed ")" : ""}' "$out/$1.time"
}

# A scan's rows of each kind, from the column its header names "kind": "deleted=N,lost=M".
kinds() {
  awk -F'\t' 'NR == 1 {for (i = 1; i <= NF; i++) if ($i == "kind") k = i; next}
    {n[k ? $k : "?"]++} END {for (x in n) printf "%s%s=%d", (s++ ? "," : ""), x, n[x]}' "$1"
}

# The deep scan: its sweep reads the whole volume, so its floor is dd reading the whole volume, not
# the MFT. The sweep's own cost is the deep scan less the plain one. PhotoRec reads the same bytes
# for another end (carving contents by their signatures), and is timed once: one run writes as
# many files as it finds, and the next runs would only repeat that.
deep_section() {
  local bytes dd_s plain_s deep_s sweep_s
  bytes=$(stat -c %s "$image")
  dd_s=$(best dd if="$image" of=/dev/null bs=4M status=none)
  plain_s=$(best timed deep_plain $cli scan "$image")
  deep_s=$(best timed deep_deep $cli scan "$image" --deep)
  sweep_s=$(printf '%.3f' "$(echo "$deep_s - $plain_s" | bc -l)")
  $cli scan "$image" > "$out/plain.tsv" 2>/dev/null || true
  $cli scan "$image" --deep > "$out/deep.tsv" 2> "$out/deep.log" || true
  echo
  echo "Deep scan: $image, $((bytes >> 20)) MiB (warm cache, best of 3)"
  printf '%-34s %9s %9s %9s %9s\n' "read the whole volume" "seconds" "MB/s" "x dd" "peak MiB"
  printf '%-34s %9s %9s %9s %9s\n' "dd bs=4M" "$dd_s" "$(mbps "$bytes" "$dd_s")" "1.00" "-"
  printf '%-34s %9s %9s %9s %9s\n' "vandrel-cli scan" "$plain_s" "-" "$(ratio "$plain_s" "$dd_s")" "$(peak deep_plain)"
  printf '%-34s %9s %9s %9s %9s\n' "vandrel-cli scan --deep" "$deep_s" "$(mbps "$bytes" "$deep_s")" "$(ratio "$deep_s" "$dd_s")" "$(peak deep_deep)"
  printf '%-34s %9s %9s %9s %9s\n' "  its sweep (--deep less plain)" "$sweep_s" "$(mbps "$bytes" "$sweep_s")" "$(ratio "$sweep_s" "$dd_s")" "-"
  echo "  rows: scan $(kinds "$out/plain.tsv"); scan --deep $(kinds "$out/deep.tsv")"
  echo "  log: $(tr '\r' '\n' < "$out/deep.log" | grep -i 'outside the MFT' | tail -1 | sed 's/^.*| //')"
  # Lost rows on a volume never reformatted point at records the sweep should have left alone.
  awk -F'\t' 'NR == 1 {for (i = 1; i <= NF; i++) c[$i] = i; next}
    $c["kind"] == "lost" && shown++ < 5 {printf "  lost: record %s at byte %s: %s%s, %s bytes%s\n",
      $c["record"], $c["location"], $c["path"], $c["name"], $c["size"], $c["note"] == "" ? "" : " (" $c["note"] ")"}' "$out/deep.tsv"
  rm -f "$out/plain.tsv" "$out/deep.tsv" "$out/deep.log"
  if [ -n "${VANDREL_BENCH_SKIP_PHOTOREC:-}" ]; then
    echo "  photorec: skipped (VANDREL_BENCH_SKIP_PHOTOREC)"
  elif ! command -v photorec >/dev/null; then
    echo "  photorec: not installed (apt-get install testdisk)"
  else
    # The whole space with its default file types: about 25 s on the 4 GiB volume, so nothing
    # needs leaving out. It writes recup.N directories and its log into the working directory.
    local abs start end pr_s found types
    abs=$(realpath "$image")
    rm -rf "$out/pr"; mkdir -p "$out/pr"
    start=$(date +%s.%N)
    (cd "$out/pr" && timed photorec photorec /log /d recup /cmd "$abs" options,paranoid,wholespace,search \
      < /dev/null > /dev/null 2>&1) || true
    end=$(date +%s.%N)
    pr_s=$(printf '%.3f' "$(echo "$end - $start" | bc -l)")
    found=$(find "$out/pr" -path "$out/pr/recup.*" -type f ! -name report.xml | wc -l)
    types=$(find "$out/pr" -path "$out/pr/recup.*" -type f ! -name report.xml | sed -n 's/.*\.\([^./]*\)$/\1/p' |
      sort | uniq -c | sort -rn | head -5 | awk '{printf "%s%s %s", (NR > 1 ? ", " : ""), $2, $1}')
    printf '%-34s %9s %9s %9s %9s  %s\n' "photorec, whole space, once" "$pr_s" "$(mbps "$bytes" "$pr_s")" \
      "$(ratio "$pr_s" "$dd_s")" "$(peak photorec)" "$found files written${types:+ ($types)}"
    rm -rf "$out/pr"
  fi
}

# Carving: the pass reads the free space no record claims, so its floor is dd reading the whole
# volume (what it reads is at most that); its own cost is `scan --carve` less `scan --deep`.
# PhotoRec carves the same free space once. Then the files each gets back exact, on the carving
# fixtures (samples of every format, their records reused; and the same volume quick-formatted),
# against their manifests.
carve_section() {
  local bytes dd_s deep_s carve_s pass_s
  bytes=$(stat -c %s "$image")
  dd_s=$(best dd if="$image" of=/dev/null bs=4M status=none)
  deep_s=$(best timed carve_deep $cli scan "$image" --deep)
  carve_s=$(best timed carve_carve $cli scan "$image" --carve)
  pass_s=$(printf '%.3f' "$(echo "$carve_s - $deep_s" | bc -l)")
  $cli scan "$image" --carve > "$out/carve.tsv" 2> "$out/carve.log" || true
  echo
  echo "Carving: $image, $((bytes >> 20)) MiB (warm cache, best of 3)"
  echo "  $(tr '\r' '\n' < "$out/carve.log" | grep -i 'Carving : .*Bytes of free space no' | tail -1 | sed 's/^.*| //')"
  printf '%-34s %9s %9s %9s %9s\n' "" "seconds" "MB/s" "x dd" "peak MiB"
  printf '%-34s %9s %9s %9s %9s\n' "dd bs=4M, the whole volume" "$dd_s" "$(mbps "$bytes" "$dd_s")" "1.00" "-"
  printf '%-34s %9s %9s %9s %9s\n' "vandrel-cli scan --deep" "$deep_s" "-" "$(ratio "$deep_s" "$dd_s")" "$(peak carve_deep)"
  printf '%-34s %9s %9s %9s %9s\n' "vandrel-cli scan --carve" "$carve_s" "-" "$(ratio "$carve_s" "$dd_s")" "$(peak carve_carve)"
  printf '%-34s %9s %9s %9s %9s\n' "  its carving (--carve less --deep)" "$pass_s" "-" "$(ratio "$pass_s" "$dd_s")" "-"
  echo "  rows: $(kinds "$out/carve.tsv")"
  rm -f "$out/carve.tsv" "$out/carve.log"
  if [ -z "${VANDREL_BENCH_SKIP_PHOTOREC:-}" ] && command -v photorec >/dev/null; then
    local abs start end pr_s found
    abs=$(realpath "$image")
    rm -rf "$out/pr"; mkdir -p "$out/pr"
    start=$(date +%s.%N)
    (cd "$out/pr" && timed photorec_free photorec /log /d recup /cmd "$abs" \
      partition_none,options,paranoid,fileopt,everything,enable,freespace,search < /dev/null > /dev/null 2>&1) || true
    end=$(date +%s.%N)
    pr_s=$(printf '%.3f' "$(echo "$end - $start" | bc -l)")
    found=$(find "$out/pr" -path "$out/pr/recup.*" -type f ! -name report.xml | wc -l)
    printf '%-34s %9s %9s %9s %9s  %s\n' "photorec, free space, once" "$pr_s" "-" "$(ratio "$pr_s" "$dd_s")" \
      "$(peak photorec_free)" "$found files written"
    rm -rf "$out/pr"
  fi

  # Exact files, against the manifests: a sample counts when a file of its SHA-256 was written.
  local fixtures="$data/carve"
  if [ ! -f "$fixtures/carve-quick.img.carve.tsv" ]; then
    mkdir -p "$fixtures"
    build/tests/fixtures/vandrel-mkfixture --carve-volumes "$fixtures" >/dev/null
  fi
  echo "  exact files on the carving volumes (deleted samples: PhotoRec / Vandrel recover --all --carve):"
  local v
  for v in carve-reused carve-quick; do
    local img tsv="$fixtures/$v.img.carve.tsv" ours theirs want
    img=$(realpath "$fixtures/$v.img")
    rm -rf "$out/v" "$out/pr"; mkdir -p "$out/pr"
    $cli recover "$img" --all --carve --paths -q -d "$out/v" > /dev/null 2>&1 || true
    ours=$(find "$out/v" -type f ! -name recovery-receipt.jsonl -exec sha256sum {} + | cut -d' ' -f1 | sort -u)
    theirs=""
    if command -v photorec >/dev/null; then
      (cd "$out/pr" && photorec /log /d recup /cmd "$img" \
        partition_none,options,paranoid,fileopt,everything,enable,freespace,search < /dev/null > /dev/null 2>&1) || true
      theirs=$(find "$out/pr" -path "$out/pr/recup.*" -type f ! -name report.xml -exec sha256sum {} + | cut -d' ' -f1 | sort -u)
    fi
    want=$(awk -F'\t' 'NR > 1 && $6 != "in-use" {print $5}' "$tsv" | sort -u)
    printf '    %-14s %2d deleted samples: PhotoRec %2d exact, Vandrel %2d exact\n' "$v" "$(echo "$want" | wc -l)" \
      "$(comm -12 <(echo "$want") <(echo "$theirs") | grep -c . || true)" \
      "$(comm -12 <(echo "$want") <(echo "$ours") | grep -c . || true)"
    comm -12 <(echo "$want") <(echo "$theirs") | comm -23 - <(echo "$ours") | while read -r missed; do
      echo "      PhotoRec only: $(awk -F'\t' -v h="$missed" '$5 == h {print $1}' "$tsv")"
    done
  done
  rm -rf "$out/v" "$out/pr"
}

if [ -n "$deep_only" ]; then
  deep_section
  carve_section
  exit 0
fi
if [ -n "$carve_only" ]; then
  carve_section
  exit 0
fi

# The MFT's extents, from istat: "Starting address: LCN, length: N".
runs_of() { istat -r "$image" "$1" | awk '/Type: \$DATA/ {on=1; next} /Type:/ {on=0} on && /Starting address/ {gsub(",", ""); print $3, $5}'; }
cluster=$(fsstat "$image" | awk -F': ' '/^Cluster Size/ {print $2}')
runs=$(runs_of 0)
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

# What a recovery must give back: the deleted files a scan lists whose clusters were kept.
expected_rows() { awk -F'\t' 'NR > 1 && $2 == 1 && $3 == 0 && $4 == 0 && $5 == 1' "$manifest"; }
# SHA-256 of every file under a directory: "HASH  PATH" lines.
hash_tree() { find "$1" -type f ! -name recovery-receipt.jsonl -print0 | xargs -0 -r sha256sum > "$2"; }
# Files named as one expected file alone is named, against its SHA-256: "checked mismatches missing".
check_by_name() {
  hash_tree "$1" "$out/hashes"
  awk -F'\t' 'FNR == NR {count[$9]++; sha[$9] = $7; next}
    {h = substr($0, 1, 64); name = substr($0, 67); sub(/.*\//, "", name)
     if (count[name] == 1) {checked++; seen[name] = 1; if (h != sha[name]) bad++}}
    END {for (n in count) if (count[n] == 1 && !(n in seen)) missing++
         printf "%d %d %d\n", checked, bad, missing}' <(expected_rows) "$out/hashes"
}
# vandrel's receipt, record by record, against the manifest and against the files it names:
# "checked mismatches missing disagreements statuses".
check_receipt() {
  hash_tree "$1" "$out/hashes"
  awk -F'\t' -v dir="$1" '
    function field(line, name,    s) {
      if (!match(line, "\"" name "\"[ ]*:[ ]*(\"[^\"]*\"|[0-9]+)")) return ""
      s = substr(line, RSTART, RLENGTH); sub(/^"[^"]*"[ ]*:[ ]*/, "", s); gsub(/"/, "", s); return s
    }
    FILENAME == ARGV[1] {sha[$1] = $7; next}
    FILENAME == ARGV[2] {actual[substr($0, 67)] = substr($0, 1, 64); next}
    {record = field($0, "record"); s = field($0, "sha256"); path = field($0, "output")
     statuses[field($0, "status")]++
     if (path !~ /^\// && index(path, dir) != 1) path = dir "/" path
     if (!(record in sha)) next
     checked++; seen[record] = 1
     if (s != sha[record]) bad++
     if (actual[path] != s) disagree++}
    END {for (r in sha) if (!(r in seen)) missing++
         list = ""; for (st in statuses) list = list (list == "" ? "" : ",") st "=" statuses[st]
         printf "%d %d %d %d %s\n", checked, bad, missing, disagree, list}' \
    <(expected_rows) "$out/hashes" "$1/recovery-receipt.jsonl"
}

recover_all() { rm -rf "$out/v"; timed vandrel_all $cli recover "$image" --all -d "$out/v"; }
tsk_all() { rm -rf "$out/t"; timed tsk_all tsk_recover "$image" "$out/t"; }
undelete_all() {
  rm -rf "$out/u"; mkdir -p "$out/u"
  timed undelete_all ntfsundelete "$image" --undelete --match '*' --truncate --force --quiet --destination "$out/u"
}
ours=$(best recover_all)
tsk=$(best tsk_all)
theirs=$(best undelete_all)
bytes=$(expected_rows | awk -F'\t' '{s += $6} END {printf "%d", s}')
echo
printf '%-34s %9s %9s %9s %9s\n' "recover every deleted file" "seconds" "MB/s" "x tsk" "peak MiB"
printf '%-34s %9s %9s %9s %9s\n' "vandrel-cli recover --all" "$ours" "$(mbps "$bytes" "$ours")" "$(ratio "$ours" "$tsk")" "$(peak vandrel_all)"
printf '%-34s %9s %9s %9s %9s\n' "tsk_recover" "$tsk" "$(mbps "$bytes" "$tsk")" "1.00" "$(peak tsk_all)"
printf '%-34s %9s %9s %9s %9s\n' "ntfsundelete --undelete" "$theirs" "$(mbps "$bytes" "$theirs")" "$(ratio "$theirs" "$tsk")" "$(peak undelete_all)"
echo "  ($(expected_rows | wc -l) files, $((bytes >> 20)) MiB to recover; SHA-256 against the manifest)"
if [ -f "$out/v/recovery-receipt.jsonl" ]; then
  read -r checked bad missing disagree statuses <<< "$(check_receipt "$out/v")"
  printf '  %-32s %d files checked by its receipt, %d mismatches, %d missing, %d receipt lines unlike the file written; %s\n' \
    "vandrel-cli recover --all" "$checked" "$bad" "$missing" "$disagree" "${statuses:-no status}"
else
  read -r checked bad missing <<< "$(check_by_name "$out/v")"
  printf '  %-32s %d files checked by name, %d mismatches, %d missing\n' "vandrel-cli recover --all" "$checked" "$bad" "$missing"
fi
for peer in "tsk_recover t" "ntfsundelete u"; do
  read -r name dir <<< "$peer"
  read -r checked bad missing <<< "$(check_by_name "$out/$dir")"
  printf '  %-32s %d files checked by name, %d mismatches, %d missing\n' "$name" "$checked" "$bad" "$missing"
done
rm -rf "$out/v" "$out/t" "$out/u"

large=$($cli scan "$image" --format json 2>/dev/null | grep '"name":"large.bin"')
record=$(echo "$large" | sed 's/.*"record":\([0-9]*\).*/\1/')
size=$(echo "$large" | sed 's/.*"size":\([0-9]*\).*/\1/')
large_sha=$(awk -F'\t' -v r="$record" '$1 == r {print $7}' "$manifest")
large_runs=$(runs_of "$record")
dd_large() {
  while read -r lcn len; do
    dd if="$image" of="$out/dd.bin" bs=1M iflag=skip_bytes,count_bytes oflag=append conv=notrunc skip=$((lcn * cluster)) count=$((len * cluster)) status=none
  done <<< "$large_runs"
  rm -f "$out/dd.bin"
}
recover_large() { rm -f "$out/large.bin"; timed vandrel_one $cli recover "$image" "$record" -o "$out/large.bin"; }
icat_large() { timed icat_one icat "$image" "$record" > "$out/icat.bin"; }
sha_check() { [ "$(sha256sum < "$1" | cut -c1-64)" = "$large_sha" ] && echo "sha256 ok" || echo "sha256 WRONG"; }
one=$(best recover_large)
icat=$(best icat_large)
ddt=$(best dd_large)
echo
printf '%-34s %9s %9s %9s %9s  %s\n' "one large file ($((size >> 20)) MiB, $(echo "$large_runs" | wc -l) runs)" "seconds" "MB/s" "x dd" "peak MiB" "contents"
printf '%-34s %9s %9s %9s %9s  %s\n' "vandrel-cli recover" "$one" "$(mbps "$size" "$one")" "$(ratio "$one" "$ddt")" "$(peak vandrel_one)" "$(sha_check "$out/large.bin")"
printf '%-34s %9s %9s %9s %9s  %s\n' "icat" "$icat" "$(mbps "$size" "$icat")" "$(ratio "$icat" "$ddt")" "$(peak icat_one)" "$(sha_check "$out/icat.bin")"
printf '%-34s %9s %9s %9s %9s\n' "dd of its clusters" "$ddt" "$(mbps "$size" "$ddt")" "1.00" "-"

[ -n "${VANDREL_BENCH_SKIP_DEEP:-}" ] || { deep_section; carve_section; }

# Through containers (CONTAINERS=1 bash bench/run.sh): the same volume as an E01 (deflate,
# fast), a QCOW2 and a VHDX, made once under bench/data/. The scan with paths and recover --all
# through each, against a plain read of the whole media through the same library
# (vandrel-bench-read) and against the raw image; The Sleuth Kit's fls on the E01. Best of three.
if [ -n "${CONTAINERS:-}" ]; then
  e01="$image.e01"
  [ -f "$e01.E01" ] || ewfacquirestream -q -c deflate:fast -S 8EiB -t "$e01" < "$image" >/dev/null
  [ -f "$image.qcow2" ] || qemu-img convert -O qcow2 "$image" "$image.qcow2"
  [ -f "$image.vhdx" ] || qemu-img convert -O vhdx "$image" "$image.vhdx"
  recover_from() { rm -rf "$out/c"; $cli recover "$1" --all -d "$out/c"; }
  raw_paths=$(best $cli scan "$image" --paths)
  raw_all=$(best recover_from "$image")
  echo
  printf '%-22s %9s %11s %9s %9s %11s %9s %9s
' "through a container" "read s" "scan -p s" "x read" "x raw" "recover s" "x read" "x raw"
  printf '%-22s %9s %11s %9s %9s %11s %9s %9s
' "raw image" "$(best build/bench/vandrel-bench-read "$image")" "$raw_paths" "-" "1.00" "$raw_all" "-" "1.00"
  for c in "E01 $e01.E01" "QCOW2 $image.qcow2" "VHDX $image.vhdx"; do
    read -r kind file <<< "$c"
    read_s=$(best build/bench/vandrel-bench-read "$file")
    scan_s=$(best $cli scan "$file" --paths)
    all_s=$(best recover_from "$file")
    printf '%-22s %9s %11s %9s %9s %11s %9s %9s
' "$kind" "$read_s" "$scan_s" "$(ratio "$scan_s" "$read_s")" \
      "$(ratio "$scan_s" "$raw_paths")" "$all_s" "$(ratio "$all_s" "$read_s")" "$(ratio "$all_s" "$raw_all")"
  done
  printf '%-22s %9s %11s
' "fls -r -d -p -i ewf" "-" "$(best fls -r -d -p -i ewf "$e01.E01")"
  rm -rf "$out/c"
fi

# At scale: volumes of SCALE's record counts (SCALE="1000000 10000000" bash bench/run.sh), each
# written once by vandrel-bench-volume into bench/data/scale-N.img: an MFT in four extents, three
# records in ten deleted files, the files' clusters left as holes. The two scans against the floor
# and ntfsundelete, warm cache, best of three runs (of two from five million records on, where a
# run of ntfsundelete takes half a minute); fls is left out: nine minutes at a million records.
if [ -n "${SCALE:-}" ]; then
  per_second() { printf '%.0f' "$(echo "$1 / $2" | bc -l)"; }
  for n in $SCALE; do
    image="$data/scale-$n.img"
    if [ ! -f "$image" ]; then
      echo
      echo "Building $image ($n records)..."
      start=$(date +%s)
      build/bench/vandrel-bench-volume "$image.part" --records "$n"
      mv "$image.part" "$image"
      echo "Built in $(( $(date +%s) - start )) s, $(du -h "$image" | cut -f1) on disk, $(du -h --apparent-size "$image" | cut -f1) apparent"
    fi
    runs=$(runs_of 0)
    cluster=$(fsstat "$image" | awk -F': ' '/^Cluster Size/ {print $2}')
    records=$($cli info "$image" | awk -F': ' '/^Number of Records/ {print $2; exit}')
    rows=$($cli scan "$image" 2>/dev/null | tail -n +2 | wc -l)
    tries=3
    [ "$records" -lt 5000000 ] || tries=2
    rm -f "$out"/scale_*.time
    floor=$(best_of "$tries" read_mft)
    scan=$(best_of "$tries" timed scale_scan $cli scan "$image")
    paths=$(best_of "$tries" timed scale_paths $cli scan "$image" --paths)
    undelete=$(best_of "$tries" timed scale_undelete ntfsundelete "$image" --scan --force)
    # One file's recovery, without a scan before it: its memory should not grow with the MFT.
    one=$($cli scan "$image" 2>/dev/null | awk -F'\t' 'NR == 2 {print $2}')
    single=$(best_of "$tries" timed scale_single $cli recover "$image" "$one" -o "$out/single.bin" --quiet)
    echo
    echo "Scale: $image, $records MFT records, $rows deleted rows listed, MFT extents: $(echo "$runs" | wc -l) (best of $tries)"
    printf '%-34s %9s %9s %9s %11s\n' "scan" "seconds" "x floor" "peak MiB" "rows/s"
    printf '%-34s %9s %9s %9s %11s\n' "floor: read the MFT's bytes" "$floor" "1.00" "-" "-"
    printf '%-34s %9s %9s %9s %11s\n' "vandrel-cli scan" "$scan" "$(ratio "$scan" "$floor")" "$(peak scale_scan)" "$(per_second "$rows" "$scan")"
    printf '%-34s %9s %9s %9s %11s\n' "vandrel-cli scan --paths" "$paths" "$(ratio "$paths" "$floor")" "$(peak scale_paths)" "$(per_second "$rows" "$paths")"
    printf '%-34s %9s %9s %9s %11s\n' "ntfsundelete --scan" "$undelete" "$(ratio "$undelete" "$floor")" "$(peak scale_undelete)" "$(per_second "$rows" "$undelete")"
    printf '%-34s %9s %9s %9s %11s\n' "vandrel-cli recover VOL $one -o F" "$single" "-" "$(peak scale_single)" "-"
  done
  # The list at the same scale: sorting and searching as many rows as the largest volume listed.
  echo
  echo "The list: sort and search (build/bench/vandrel-bench-list)"
  for n in 1000000 $(for n in $SCALE; do echo $((n * 3 / 10)); done | sort -n | tail -1); do
    build/bench/vandrel-bench-list "$n"
  done
fi
