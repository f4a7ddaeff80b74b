#!/usr/bin/env bash
# Whole-program comparison: HalvexUpdater, started as the main application starts it, against
# `unzip -o -q`, `bsdtar -xf` and `7z x` on the same package, in alternating rounds. Every run
# starts from the same tree (made outside the timed part, then flushed to disk) and every result
# is compared with the package's content. Prints each time, per shape each tool's median time and
# peak memory, and the median of the per-round ratios of the updater to each tool. Two more
# columns: `bsdtar -xf` followed by `sync -f` (the updater makes its writes durable, bsdtar does
# not), and the physical reference: the package inflated to nowhere by the updater's own reader
# (ISA-L where built, one thread), then one `cp -a` of the package's content.
#
#   bench/update_vs_archivers.sh [RUNS] [SCALE] [SHAPES] [STRATEGY]
#       RUNS      rounds (default 5)
#       SCALE     divides the files and bytes of every shape (default 1; 10 for a quick run)
#       SHAPES    comma-separated, of: mixed (about 2,000 files, 200 MB, half random and half
#                 text-like), small (20,000 files of 1-8 KB in about 1,000 folders), large (one
#                 1 GiB member, half random, half text-like); default mixed,small,large
#       STRATEGY  extract: a package without metadata (the validated in-place extraction) into an
#                 installation without those files; full: a full update (metadata "mirror",
#                 "full") of an installation of the same shape as the package (same names,
#                 other content), the archivers writing over an identical installation
#   UPDATER=path  the binary to measure (default: build/native-release's, built first)
#   BENCH_DIR=dir where the trees are made (default $TMPDIR or /tmp); the root, the updater's
#                 temporary folder and the packages all lie there, on one file system
#   KEEP=1        keeps the work folder
#   STRACE=1      also runs each tool once more under `strace -f -c` and prints its system calls
#                 per member (all calls, and the five most frequent)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
scale=${2:-1}
shapes=${3:-mixed,small,large}
strategy=${4:-extract}
case "$strategy" in extract | full) ;; *) echo "STRATEGY: extract or full" >&2; exit 2 ;; esac
for tool in unzip bsdtar 7z python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/bootstrap" >&2; exit 1; }
done

if [ -z "${UPDATER:-}" ]; then
  cmake --preset native-release >/dev/null
  cmake --build --preset native-release -j "$(nproc)" --target HalvexUpdater halvex_standin \
    extraction_bench >/dev/null
  UPDATER="$(pwd)/build/native-release/updater/HalvexUpdater"
fi
standin="$(dirname "$UPDATER")/../tools/halvex_standin/halvex_standin"
[ -x "$standin" ] || { echo "no stand-in main application at $standin" >&2; exit 1; }
inflater="$(dirname "$UPDATER")/../bench/extraction_bench"
[ -x "$inflater" ] || { echo "no extraction_bench at $inflater" >&2; exit 1; }

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/halvex_bench_XXXXXX")
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT
export TMPDIR="$work/tmp"
export HALVEX_STANDIN_RECORD="$work/starts.jsonl"
mkdir -p "$TMPDIR"

# make_tree SHAPE FOLDER VERSION: the package's content (VERSION 2) or the installed previous
# version (VERSION 1: the same names, other bytes). Deterministic per shape and version.
make_tree() {
  python3 - "$1" "$2" "$3" "$scale" <<'PY'
import os, random, sys
shape, root, version, scale = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(f"{shape}-{version}")
def text(n, i):
    line = f"line {i} of a text resource with some repeated words, version {version}\n".encode()
    return (line * (n // len(line) + 1))[:n]
def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
if shape == "mixed":
    files = 2000 // scale
    size = 200 * 1024 * 1024 // scale // files
    for i in range(files):
        name = f"dir{i % 20}/file{i}" + (".bin" if i % 2 == 0 else ".txt")
        write(os.path.join(root, name), rng.randbytes(size) if i % 2 == 0 else text(size, i))
elif shape == "small":
    files, folders = 20000 // scale, max(1, 1000 // scale)
    for i in range(files):
        size = rng.randint(1024, 8192)
        data = rng.randbytes(size // 2) + text(size - size // 2, i)
        write(os.path.join(root, f"d{i % folders // 50}/f{i % folders}/file{i}.dat"), data)
elif shape == "large":
    chunk = 1024 * 1024
    with_dirs = os.path.join(root, "data/large.bin")
    os.makedirs(os.path.dirname(with_dirs), exist_ok=True)
    with open(with_dirs, "wb") as f:
        for i in range(1024 // scale):
            f.write(rng.randbytes(chunk) if i % 2 == 0 else text(chunk, i))
PY
}

now() { date +%s%N; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

# The starting tree of every run: the stand-in main application, the workspace, and for a full
# update the previous version. Flushed to disk so that no run pays for the previous one's writes.
fresh_root() {
  rm -rf "$work/root"
  mkdir -p "$work/root/update/new_version"
  [ "$strategy" = extract ] || cp -a "$work/old/." "$work/root/"
  cp "$standin" "$work/root/Halvex"
  sync
}
check_root() {
  if ! diff -r -q --exclude=update --exclude=debug --exclude=Halvex "$work/content" "$work/root" \
    >"$work/diff.out"; then
    echo "$1 left a tree that differs from the package:" >&2
    head "$work/diff.out" >&2
    exit 1
  fi
  if [ -n "$(ls -A "$TMPDIR" | grep -v '^halvex_single_instance_' || true)" ]; then
    echo "$1 left temporary files: $(ls "$TMPDIR")" >&2
    exit 1
  fi
}

# Runs one tool on the fresh root, timed; appends "ms kib" to $work/$1.times.
run_tool() {
  local tool=$1
  fresh_root
  local -a command
  case "$tool" in
    HalvexUpdater)
      ln "$work/package.zip" "$work/root/update/new_version/package.zip"
      if [ "$strategy" = full ]; then
        echo '{"source": "mirror", "mode": "full", "attempts": 0}' \
          >"$work/root/update/new_version/update_metadata.json"
      fi
      # The main application starts the updater with its own identity and exits: a process that
      # has ended stands in for it, so the updater's wait for it ends at once.
      sleep 60 &
      local parent=$!
      local start_ticks btime
      start_ticks=$(awk '{print $22}' "/proc/$parent/stat")
      btime=$(awk '/^btime/ {print $2}' /proc/stat)
      kill "$parent"
      wait "$parent" 2>/dev/null || true
      cp "$UPDATER" "$work/root/HalvexUpdater"
      command=(./HalvexUpdater -update --parent-pid "$parent" --parent-create-time
        "$(awk -v t="$start_ticks" -v b="$btime" -v h="$(getconf CLK_TCK)" 'BEGIN {printf "%.2f", b + t / h}')")
      ;;
    unzip) command=(unzip -o -q "$work/package.zip" -d .) ;;
    bsdtar) command=(bsdtar -xf "$work/package.zip") ;;
    bsdtar+sync) command=(sh -c 'bsdtar -xf "$1" && sync -f .' sh "$work/package.zip") ;;
    7z) command=(7z x -y -bso0 -bsp0 "$work/package.zip") ;;
    reference) command=(sh -c '"$1" inflate "$2" && cp -a "$3/." .' sh "$inflater"
      "$work/package.zip" "$work/content") ;;
  esac
  local starts_before=0
  [ -f "$HALVEX_STANDIN_RECORD" ] && starts_before=$(wc -l <"$HALVEX_STANDIN_RECORD")
  local start end
  start=$(now)
  local -a wrapper=(/usr/bin/time -f %M -o "$work/rss")
  [ -z "${traced:-}" ] || wrapper=(strace -f -qq -c -o "$work/strace.$tool")
  (cd "$work/root" && "${wrapper[@]}" "${command[@]}" >"$work/out" 2>&1) ||
    { echo "$tool failed:" >&2; tail "$work/out" >&2; exit 1; }
  end=$(now)
  if [ "$tool" = HalvexUpdater ]; then
    # The restarted main application takes the single-instance lock once the updater is gone;
    # wait for it to record its start and end, outside the timed part.
    for _ in $(seq 1 200); do
      [ "$(wc -l <"$HALVEX_STANDIN_RECORD" 2>/dev/null || echo 0)" -gt "$starts_before" ] && break
      sleep 0.05
    done
    local pid
    pid=$(tail -n 1 "$HALVEX_STANDIN_RECORD" | python3 -c 'import json,sys; print(json.load(sys.stdin)["pid"])')
    while kill -0 "$pid" 2>/dev/null; do sleep 0.01; done
    rm -f "$work/root/HalvexUpdater"
  fi
  check_root "$tool"
  [ -n "${traced:-}" ] || echo "$(((end - start) / 1000000)) $(cat "$work/rss")" >>"$work/$tool.times"
}

tools=(HalvexUpdater unzip bsdtar bsdtar+sync 7z reference)
IFS=, read -r -a shape_list <<<"$shapes"
for shape in "${shape_list[@]}"; do
  rm -rf "$work/content" "$work/old" "$work/package.zip" "$work"/*.times
  make_tree "$shape" "$work/content" 2
  # A full update's package is the whole installation: without the main application in it, the
  # update would remove it, as it removes every file that the package lacks.
  [ "$strategy" = extract ] || cp "$standin" "$work/content/Halvex"
  [ "$strategy" = extract ] || make_tree "$shape" "$work/old" 1
  (cd "$work/content" && zip -q -r "$work/package.zip" .)
  members=$(unzip -Z1 "$work/package.zip" | wc -l)
  echo "== $shape ($strategy, scale 1/$scale): $members members, $(du -m "$work/package.zip" | cut -f1) MB compressed, $(du -sm "$work/content" | cut -f1) MB unpacked"
  for run in $(seq 1 "$runs"); do
    # Alternate the order: forward in odd rounds, backward in even ones.
    order=("${tools[@]}")
    if [ $((run % 2)) -eq 0 ]; then order=(reference 7z bsdtar+sync bsdtar unzip HalvexUpdater); fi
    line="round $run:"
    for tool in "${order[@]}"; do
      run_tool "$tool"
      line+=" $tool $(tail -n 1 "$work/$tool.times" | cut -d' ' -f1) ms"
    done
    echo "$line"
  done
  mapfile -t ours < <(cut -d' ' -f1 "$work/HalvexUpdater.times")
  for tool in "${tools[@]}"; do
    mapfile -t ms < <(cut -d' ' -f1 "$work/$tool.times")
    mapfile -t kib < <(cut -d' ' -f2 "$work/$tool.times")
    summary="  $tool: median $(median "${ms[@]}") ms, peak memory $(($(printf '%s\n' "${kib[@]}" | sort -n | tail -n 1) / 1024)) MiB"
    if [ "$tool" != HalvexUpdater ]; then
      ratios=()
      for i in "${!ms[@]}"; do ratios+=("$(awk -v a="${ours[i]}" -v b="${ms[i]}" 'BEGIN {printf "%.3f", a / b}')"); done
      summary+=", HalvexUpdater / $tool: median ratio $(median "${ratios[@]}")"
    fi
    echo "$summary"
  done
  if [ "${STRACE:-0}" = 1 ]; then
    traced=1
    for tool in "${tools[@]}"; do
      run_tool "$tool"
      total=$(awk '$NF == "total" {print $4}' "$work/strace.$tool")
      top=$(awk '$1 ~ /^[0-9.]+$/ && $NF != "total" {print $4, $NF}' "$work/strace.$tool" |
        sort -rn | head -n 5 | awk -v m="$members" '{printf "%s%s %.1f", (NR > 1 ? ", " : ""), $2, $1 / m}')
      echo "  $tool: $(awk -v t="$total" -v m="$members" 'BEGIN {printf "%.1f", t / m}') system calls per member ($top)"
    done
    traced=
  fi
done
