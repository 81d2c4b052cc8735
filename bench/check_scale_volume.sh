#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The scale benchmark's volume, small: what vandrel-bench-volume says it deleted must be what
# vandrel-cli lists, and, where they are installed, what The Sleuth Kit's fls and ntfs-3g's
# ntfsundelete list; istat must read the MFT's four extents. A generator whose volume the other
# tools read differently would make the benchmark compare them on different work.
#   bash bench/check_scale_volume.sh GENERATOR VANDREL-CLI WORKDIR
set -euo pipefail
gen=$1
cli=$2
work=$3
export LC_ALL=C
rm -rf "$work"
mkdir -p "$work"
image="$work/scale.img"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# Two sorted "record<TAB>path" lists, or the first lines that differ.
same() {
  if ! diff -q "$1" "$2" >/dev/null; then
    fail "$3: $(wc -l < "$2") entries, $(wc -l < "$1") expected; first differences:"
    diff "$1" "$2" | head -n 6
  fi
}

summary=$("$gen" "$image" --records 5000 --seed 8 --list "$work/deleted.tsv")
echo "$summary"
files=$(sed -n 's/.*deleted files \([0-9]*\).*/\1/p' <<< "$summary")
directories=$(sed -n 's/.*directories [0-9]* (\([0-9]*\) deleted).*/\1/p' <<< "$summary")
awk -F'\t' 'NR > 1 && $2 == "file" {print $1 "\t" $3}' "$work/deleted.tsv" | sort > "$work/files"
awk -F'\t' 'NR > 1 && $2 == "dir" {print $1 "\t" $3}' "$work/deleted.tsv" | sort > "$work/directories"
[ "$(wc -l < "$work/files")" = "$files" ] || fail "the generator's list holds $(wc -l < "$work/files") files, its summary $files"
inside=$(awk -F'\t' 'FNR == NR {gone[$2 "/"] = 1; next}
  {for (d in gone) if (index($2, d) == 1) {n++; break}} END {print n + 0}' "$work/directories" "$work/files")
[ "$files" -gt 1000 ] && [ "$inside" -gt 0 ] ||
  fail "too few deleted files ($files), or none in a deleted directory ($inside of $directories directories)"

# vandrel-cli: one row per deleted file, its directory path and name.
"$cli" scan "$image" --paths --quiet > "$work/vandrel.tsv" || fail "vandrel-cli scan --paths exits $?"
awk -F'\t' 'NR == 1 {for (i = 1; i <= NF; i++) col[$i] = i; next}
  {path = $col["path"] $col["name"]; sub(/^\//, "", path); print $col["record"] "\t" path}' \
  "$work/vandrel.tsv" | sort > "$work/vandrel"
same "$work/files" "$work/vandrel" "vandrel-cli scan --paths"

if command -v fls >/dev/null; then
  # "-/r * 31-128-2:<TAB>dir/name": deleted files, then deleted directories.
  fls -r -d -p "$image" > "$work/fls.txt" || fail "fls exits $?"
  sed -nE 's/^[-r]\/r \* ([0-9]+)-[0-9]+-[0-9]+:\t/\1\t/p' "$work/fls.txt" | sort > "$work/fls-files"
  sed -nE 's/^[-d]\/d \* ([0-9]+)-[0-9]+-[0-9]+:\t/\1\t/p' "$work/fls.txt" | sort > "$work/fls-directories"
  same "$work/files" "$work/fls-files" "fls -r -d -p, files"
  same "$work/directories" "$work/fls-directories" "fls -r -d -p, directories"
  runs=$( (istat -r "$image" 0 || true) | awk '/Type: \$DATA/ {on = 1; next} /Type:/ {on = 0} on && /Starting address/' | wc -l)
  [ "$runs" = 4 ] || fail "istat reads $runs extents of the MFT, not 4"
else
  echo "fls not installed: The Sleuth Kit's listing not compared"
fi

if command -v ntfsundelete >/dev/null; then
  # Every record not in use that holds a name: the deleted files and directories.
  ntfsundelete "$image" --scan --force > "$work/undelete.txt" 2>&1 || fail "ntfsundelete cannot read the volume"
  listed=$(grep -cE '^[0-9]+ ' "$work/undelete.txt" || true)
  [ "$listed" = $((files + directories)) ] || fail "ntfsundelete lists $listed records, not $((files + directories))"
else
  echo "ntfsundelete not installed: ntfs-3g's listing not compared"
fi

[ "$failures" = 0 ] || exit 1
echo "deleted files and directories listed alike"
