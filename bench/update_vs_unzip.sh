#!/usr/bin/env bash
# Whole-program comparison: HalvexUpdater -update against `unzip -o -q` of the same package into
# an identical installation. Runs alternate; prints each time, the medians and their ratio.
# Every run's result is compared with the package's content.
#
#   bench/update_vs_unzip.sh [RUNS] [FILES] [MEGABYTES] [STRATEGY]     (defaults 7, 2000, 200, extract)
#
# STRATEGY extract: a package without metadata (validated extraction) into an empty root.
# STRATEGY full: a full update (metadata source "mirror", mode "full") of an installation of the
# same shape as the package (the previous version: same names, other content); unzip writes
# the package over an identical installation.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-7}
files=${2:-2000}
megabytes=${3:-200}
strategy=${4:-extract}
case "$strategy" in extract | full) ;; *) echo "STRATEGY: extract or full" >&2; exit 2 ;; esac

cmake --preset native-release >/dev/null
cmake --build --preset native-release -j "$(nproc)" --target HalvexUpdater >/dev/null
updater="$(pwd)/build/native-release/updater/HalvexUpdater"

work=$(mktemp -d "${TMPDIR:-/tmp}/halvex_bench_XXXXXX")
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT
export TMPDIR="$work/tmp"
mkdir -p "$TMPDIR" "$work/content" "$work/old"

# The package: FILES files in 20 folders, MEGABYTES in all; half random bytes (like binaries),
# half text-like (compressible), as an application's files are. make_tree FOLDER VERSION.
per_file=$((megabytes * 1024 * 1024 / files))
make_tree() {
  for i in $(seq 1 "$files"); do
    dir="$1/dir$((i % 20))"
    mkdir -p "$dir"
    if [ $((i % 2)) -eq 0 ]; then
      head -c "$per_file" /dev/urandom > "$dir/file$i.bin"
    else
      (yes "line $i of a text resource with some repeated words, version $2" || true) | head -c "$per_file" > "$dir/file$i.txt"
    fi
  done
}
make_tree "$work/content" 2
[ "$strategy" = extract ] || make_tree "$work/old" 1
(cd "$work/content" && zip -q -r "$work/package.zip" .)
echo "package: $files files, $(du -m "$work/package.zip" | cut -f1) MB compressed, $megabytes MB unpacked"

now() { date +%s%N; }
# A fresh root: empty, or the previous version for a full update.
fresh_root() {
  rm -rf "$work/root"
  mkdir -p "$work/root"
  [ "$strategy" = extract ] || cp -a "$work/old/." "$work/root/"
  mkdir -p "$work/root/update/new_version"
  sync
}
# The root must now hold exactly the package's content (beside the workspace and the log).
check_root() {
  if ! diff -r -q --exclude=update --exclude=debug "$work/content" "$work/root" > "$work/diff.out"; then
    echo "run $run: $1 left a tree that differs from the package:" >&2
    head "$work/diff.out" >&2
    exit 1
  fi
}

updater_times=()
unzip_times=()
for run in $(seq 1 "$runs"); do
  fresh_root
  cp "$work/package.zip" "$work/root/update/new_version/package.zip"
  if [ "$strategy" = full ]; then
    echo '{"source": "mirror", "mode": "full", "attempts": 0}' > "$work/root/update/new_version/update_metadata.json"
  fi
  start=$(now)
  (cd "$work/root" && "$updater" -update > "$work/updater.out" 2>&1) || { cat "$work/updater.out" >&2; exit 1; }
  end=$(now)
  updater_times+=($(( (end - start) / 1000000 )))
  check_root HalvexUpdater
  if [ -n "$(ls -A "$TMPDIR" | grep -v '^halvex_single_instance_' || true)" ]; then
    echo "run $run: HalvexUpdater left temporary folders: $(ls "$TMPDIR")" >&2
    exit 1
  fi

  fresh_root
  start=$(now)
  unzip -o -q "$work/package.zip" -d "$work/root"
  end=$(now)
  unzip_times+=($(( (end - start) / 1000000 )))
  check_root unzip
  echo "run $run: HalvexUpdater ${updater_times[-1]} ms, unzip ${unzip_times[-1]} ms"
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
u=$(median "${updater_times[@]}")
z=$(median "${unzip_times[@]}")
echo "median ($strategy): HalvexUpdater $u ms, unzip $z ms, ratio $(awk -v a="$u" -v b="$z" 'BEGIN {printf "%.2f", a / b}')"
