#!/usr/bin/env bash
# Whole-program comparison: HalvexUpdater -update (validated extraction of a package without
# metadata, console output to a file) against `unzip -o -q` of the same package into an
# identical installation. Runs alternate; prints each time, the medians and their ratio.
#
#   bench/update_vs_unzip.sh [RUNS] [FILES] [MEGABYTES]      (defaults 7, 2000, 200)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-7}
files=${2:-2000}
megabytes=${3:-200}

scripts/aarch64-sysroots build/release >/dev/null  # the preset configures the AArch64 builds too
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target HalvexUpdater >/dev/null
updater="$(pwd)/build/release/updater/HalvexUpdater"

work=$(mktemp -d "${TMPDIR:-/tmp}/halvex_bench_XXXXXX")
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT
export TMPDIR="$work/tmp"
mkdir -p "$TMPDIR" "$work/content"

# The package: FILES files in 20 folders, MEGABYTES in all; half random bytes (like binaries),
# half text-like (compressible), as an application's files are.
per_file=$((megabytes * 1024 * 1024 / files))
for i in $(seq 1 "$files"); do
  dir="$work/content/dir$((i % 20))"
  mkdir -p "$dir"
  if [ $((i % 2)) -eq 0 ]; then
    head -c "$per_file" /dev/urandom > "$dir/file$i.bin"
  else
    (yes "line $i of a text resource with some repeated words" || true) | head -c "$per_file" > "$dir/file$i.txt"
  fi
done
(cd "$work/content" && zip -q -r "$work/package.zip" .)
echo "package: $files files, $(du -m "$work/package.zip" | cut -f1) MB compressed, $megabytes MB unpacked"

now() { date +%s%N; }
fresh_root() { rm -rf "$work/root"; mkdir -p "$work/root/update/new_version"; sync; }

updater_times=()
unzip_times=()
for run in $(seq 1 "$runs"); do
  fresh_root
  cp "$work/package.zip" "$work/root/update/new_version/package.zip"
  start=$(now)
  (cd "$work/root" && "$updater" -update > "$work/updater.out" 2>&1)
  end=$(now)
  updater_times+=($(( (end - start) / 1000000 )))

  fresh_root
  start=$(now)
  unzip -o -q "$work/package.zip" -d "$work/root"
  end=$(now)
  unzip_times+=($(( (end - start) / 1000000 )))
  echo "run $run: HalvexUpdater ${updater_times[-1]} ms, unzip ${unzip_times[-1]} ms"
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
u=$(median "${updater_times[@]}")
z=$(median "${unzip_times[@]}")
echo "median: HalvexUpdater $u ms, unzip $z ms, ratio $(awk -v a="$u" -v b="$z" 'BEGIN {printf "%.2f", a / b}')"
