# Shared by the benchmarks (sourced, not run): how a figure is judged against
# its target, the same way in every benchmark, and how the programs a
# benchmark times are built before it starts.

# "(target >= 1.00: met)" or "(target <= 1.2: missed)": VALUE against OP (<= or >=) TARGET.
target_verdict() {
  awk -v v="$1" -v op="$2" -v t="$3" 'BEGIN {
    ok = (op == "<=") ? (v + 0 <= t + 0) : (v + 0 >= t + 0)
    printf "(target %s %s: %s)", op, t, ok ? "met" : "missed" }'
}

# The same inside an awk program: prepend this to it and call verdict(v, op, t).
awk_verdict='function verdict(v, op, t) { return sprintf("(target %s %s: %s)", op, t, ((op == "<=") ? (v + 0 <= t + 0) : (v + 0 >= t + 0)) ? "met" : "missed") }'

# Brings the named targets of build tree BUILD up to date, at low priority,
# saying so and showing what the build prints (on stderr): a benchmark never
# times a stale program, nor rebuilds one without a word.
build_for_bench() {
  local build=$1
  shift
  echo "bringing $* in $build up to date first (nice -n 10):" >&2
  nice -n 10 cmake --build "$build" --target "$@" -j "$(nproc)" >&2
}
