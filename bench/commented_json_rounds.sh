#!/usr/bin/env bash
# The codec benchmark with every case in a process of its own, in alternating rounds: round 1
# runs the cases in one order, round 2 in the reverse order, and so on, so that no case always
# runs in the heap or caches that another has left. Each process measures one case (its median
# over the benchmark's own repetitions); the script prints every time, the medians over the
# rounds and the ratios of those medians.
#
#   bench/commented_json_rounds.sh [ROUNDS] [BENCH]     (defaults 7, build/native-release's binary)
#   CASES="BM_loads BM_nlohmann_parse_ignore_comments" bench/commented_json_rounds.sh   (a subset)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-7}
bench=${2:-}
if [ -z "$bench" ]; then
  cmake --preset native-release >/dev/null
  cmake --build --preset native-release --target commented_json_bench >/dev/null
  bench="$(pwd)/build/native-release/bench/commented_json_bench"
fi

all="BM_loads BM_nlohmann_parse_ignore_comments BM_edit BM_dumps_indent4"
all+=" BM_dumps_indent4_comments BM_nlohmann_dump4"
read -r -a cases <<<"${CASES:-$all}"
declare -A times

for round in $(seq 1 "$rounds"); do
  order=("${cases[@]}")
  if [ $((round % 2)) -eq 0 ]; then
    order=()
    for ((k = ${#cases[@]} - 1; k >= 0; k--)); do order+=("${cases[k]}"); done
  fi
  line="round $round:"
  for c in "${order[@]}"; do
    out=$("$bench" --benchmark_filter="^${c}/" 2>&1 | sed "s/\x1b\[[0-9;]*m//g")
    if grep -q "ERROR OCCURRED" <<<"$out"; then
      echo "$c failed its check:" >&2
      grep "ERROR OCCURRED" <<<"$out" >&2
      exit 1
    fi
    ms=$(awk -v c="$c" '$1 ~ "^" c "/.*_median$" && $3 == "ms" {print $2; exit}' <<<"$out")
    if [ -z "$ms" ]; then
      echo "$c: no median in the output" >&2
      exit 1
    fi
    times[$c]+="$ms "
    line+=" $c $(printf '%.1f' "$ms") ms;"
  done
  echo "$line"
done

median() { printf '%s\n' $1 | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
echo
for c in "${cases[@]}"; do
  printf 'median %-36s %8.1f ms\n' "$c" "$(median "${times[$c]}")"
done
ratio() {
  [ -n "${times[$1]:-}" ] && [ -n "${times[$2]:-}" ] || return 0
  awk -v a="$(median "${times[$1]}")" -v b="$(median "${times[$2]}")" -v t="$3" \
      -v n="$1 / $2" 'BEGIN {printf "ratio %s = %.2f (target <= %s)\n", n, a / b, t}'
}
ratio BM_loads BM_nlohmann_parse_ignore_comments 1.0
ratio BM_edit BM_loads 1.5
ratio BM_dumps_indent4 BM_nlohmann_dump4 2.0
ratio BM_dumps_indent4_comments BM_nlohmann_dump4 2.0
