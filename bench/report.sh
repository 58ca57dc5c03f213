#!/usr/bin/env bash
# The transport's and the engine's figures in one table (bench/README.md
# says what each means).
#
#   bench/report.sh [--cpus 6,7] [--rounds 2] [--reps 3] [--base OTHER_BUILD] [BUILD]
#
# BUILD (default build/default) and OTHER_BUILD are build directories holding
# bin/binder_bench and bin/engine_bench. With --base, the two builds' transport
# benchmarks alternate in each round (the order switching every round), so
# that both meet the same machine; the engine runs once per build at the end.
# Everything runs under `taskset -c CPUS` (two CPUs: the benchmarks put their
# peers on the first or on both). Benchmark output goes to a log beside the
# rows; the table goes to stdout.
set -euo pipefail

cpus=6,7
rounds=2
reps=3
base=""
build=build/default
while [ $# -gt 0 ]; do
  case "$1" in
    --cpus) cpus="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --reps) reps="$2"; shift 2 ;;
    --base) base="$2"; shift 2 ;;
    -h | --help) sed -n '2,13p' "$0"; exit 0 ;;
    *) build="$1"; shift ;;
  esac
done

work=$(mktemp -d /tmp/vesk-bench-report-XXXXXX)
log="$work/log"
echo "Rows and benchmark output in $work" >&2

# The table's transport rows; the pool cases only (starting it is for good).
binder_filter='BM_SmallCall/.*/pool:1|BM_Memcpy96M|BM_Flicker96M|BM_FlickerFirstCall|BM_Request96M'
engine_filter='BM_Cadence|BM_StreamingCpu|BM_IdleWakeups'

# run <label> <build> <binary> <filter> [benchmark flags]
run() {
  local label="$1" dir="$2" binary="$3" filter="$4"
  shift 4
  echo "== $label: $binary ($(cut -d' ' -f1-3 /proc/loadavg) load)" >>"$log"
  taskset -c "$cpus" "$dir/bin/$binary" --benchmark_filter="$filter" \
    --rows="$work/rows.$label" "$@" >>"$log" 2>&1 ||
    echo "$binary of $label failed; see $log" >&2
}

builds=(new)
[ -n "$base" ] && builds=(base new)
dir_of() { if [ "$1" = base ]; then echo "$base"; else echo "$build"; fi; }

started=$(date +%s)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for ((round = 1; round <= rounds; round++)); do
  order=("${builds[@]}")
  if ((round % 2 == 0)) && [ ${#builds[@]} -eq 2 ]; then order=(new base); fi
  for label in "${order[@]}"; do
    echo "round $round: $label" >&2
    run "$label" "$(dir_of "$label")" binder_bench "$binder_filter" \
      --benchmark_repetitions="$reps"
  done
done
for label in "${builds[@]}"; do
  echo "engine: $label" >&2
  run "$label" "$(dir_of "$label")" engine_bench "$engine_filter"
done

for label in "${builds[@]}"; do sed "s/^/$label\t/" "$work/rows.$label"; done >"$work/rows"

echo "# Benchmarks: $(nproc) cores, taskset -c $cpus, $rounds rounds x $reps repetitions"
echo "Load average before / after: $load_before / $(cut -d' ' -f1-3 /proc/loadavg);" \
  "$(($(date +%s) - started)) s. Figures: median [min-max] over repetitions."
echo
awk -F'\t' -v with_base="${base:+1}" '
  # One row: label, benchmark, figure, unit. Values per (build, benchmark, figure).
  function sorted(key, out,   n, i, j, v) {
    n = count[key]
    for (i = 1; i <= n; i++) out[i] = value[key, i]
    for (i = 2; i <= n; i++) {
      v = out[i]
      for (j = i - 1; j >= 1 && out[j] > v; j--) out[j + 1] = out[j]
      out[j + 1] = v
    }
    return n
  }
  function cell(build, bench, figure,   key, n, v, median) {
    key = build SUBSEP bench SUBSEP figure
    n = sorted(key, v)
    if (n == 0) return "-"
    median = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    return sprintf("%s [%s-%s]", num(median), num(v[1]), num(v[n]))
  }
  function num(x) { return x >= 100 ? sprintf("%.0f", x) : x >= 10 ? sprintf("%.1f", x) : sprintf("%.2f", x) }
  function row(label, bench, figure) {
    if (with_base) printf "| %s | %s | %s |\n", label, cell("base", bench, figure), cell("new", bench, figure)
    else printf "| %s | %s |\n", label, cell("new", bench, figure)
  }
  function header(title) {
    printf "\n%s\n\n", title
    if (with_base) print "| Case | base | new |\n|---|---|---|"
    else print "| Case | figure |\n|---|---|"
  }
  {
    key = $1 SUBSEP $2 SUBSEP $3
    value[key, ++count[key]] = $4
  }
  END {
    header("## Transport")
    row("small call / raw ping-pong, caller'"'"'s pool started, one core (x)", "BM_SmallCall/placement:0/pool:1", "ratio")
    row("same, two cores (x)", "BM_SmallCall/placement:1/pool:1", "ratio")
    row("  small call, one core (us)", "BM_SmallCall/placement:0/pool:1", "binder_us")
    row("  raw ping-pong, one core (us)", "BM_SmallCall/placement:0/pool:1", "raw_us")
    row("  small call, two cores (us)", "BM_SmallCall/placement:1/pool:1", "binder_us")
    row("  raw ping-pong, two cores (us)", "BM_SmallCall/placement:1/pool:1", "raw_us")
    row("96 MB reply into a fresh vector: (cross - in process) / memcpy, one core (x)", "BM_Flicker96M/placement:0/vector:1", "share_x")
    row("same, two cores (x)", "BM_Flicker96M/placement:1/vector:1", "share_x")
    row("  the call across processes, one core (ms)", "BM_Flicker96M/placement:0/vector:1", "time")
    row("  the call across processes, two cores (ms)", "BM_Flicker96M/placement:1/vector:1", "time")
    row("  the same call in process (ms)", "BM_Flicker96M/placement:1/vector:1", "in_process_ms")
    row("  memcpy into memory in use, same iterations (ms)", "BM_Flicker96M/placement:1/vector:1", "memcpy_ms")
    row("  first call of a new client, after 3 s quiet, two cores (ms)", "BM_FlickerFirstCall/placement:1", "time")
    row("  peak memory of a client making such calls (x buffer)", "BM_Flicker96M/placement:1/vector:1", "client_peak_x")
    row("  peak memory of the server answering them (x buffer)", "BM_Flicker96M/placement:1/vector:1", "server_peak_x")
    row("96 MB reply into a kept vector: (cross - in process) / memcpy, one core (x)", "BM_Flicker96M/placement:0/vector:0", "share_x")
    row("same, two cores (x)", "BM_Flicker96M/placement:1/vector:0", "share_x")
    row("  the call across processes, two cores (ms)", "BM_Flicker96M/placement:1/vector:0", "time")
    row("96 MB request (in-array): peak memory of the caller, two cores (x buffer)", "BM_Request96M/placement:1", "client_peak_x")
    row("  the call across processes, two cores (ms)", "BM_Request96M/placement:1", "time")
    row("memcpy of 96 MB into memory in use (ms)", "BM_Memcpy96M/fresh:0", "time")
    row("memcpy of 96 MB into fresh memory (ms)", "BM_Memcpy96M/fresh:1", "time")
    header("## Engine")
    row("cadence error at 20 ms: median (us)", "BM_Cadence/20", "err_median_us")
    row("  p99 (us)", "BM_Cadence/20", "err_p99_us")
    row("  max (us)", "BM_Cadence/20", "err_max_us")
    row("cadence error at 200 ms: median (us)", "BM_Cadence/200", "err_median_us")
    row("  max (us)", "BM_Cadence/200", "err_max_us")
    row("cadence error at 1000 ms: median (us)", "BM_Cadence/1000", "err_median_us")
    row("  max (us)", "BM_Cadence/1000", "err_max_us")
    row("daemon CPU per delivered event, ten clients streaming at 20 ms (us)", "BM_StreamingCpu/10", "cpu_us_per_event")
    row("  events delivered a second", "BM_StreamingCpu/10", "events_per_s")
    row("daemon wake-ups a second when idle", "BM_IdleWakeups", "wakeups_per_s")
  }
' "$work/rows"
