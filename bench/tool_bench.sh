#!/usr/bin/env bash
# Runs the prepare tool on a generated 1,000,000-triangle model and reports its time and
# peak memory, then the time of each step: bench/tool_bench.sh [text|binary]
set -euo pipefail
cd "$(dirname "$0")/.."
encoding=${1:-text}
scripts/build release >/dev/null
exe=build/release/trelvox-prepare
bench=build/release/bench_tool
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

gen_flags=()
if [ "$encoding" = binary ]; then gen_flags=(--binary); fi
"$bench" --generate "$work" "${gen_flags[@]}"
echo "source: $(du -h "$work/big.src" | cut -f1) ($encoding)"

/usr/bin/time -v "$exe" -quiet 1 "$work/big.src" "$work/log.txt" "$work/out/big.mdl" "$work/big.cfg" \
  >"$work/stdout" 2>"$work/time"
tail -n 2 "$work/stdout"
grep -E "Elapsed \(wall clock\)|Maximum resident set size" "$work/time"

"$bench" --benchmark_counters_tabular=true
