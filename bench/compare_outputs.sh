#!/usr/bin/env bash
# Runs the prepare tool over a fixed set of models and configurations and compares every
# output file, the standard output and the exit code byte for byte with a reference run:
#
#   bench/compare_outputs.sh REF_DIR [EXE]
#
# With no REF_DIR yet, the run of EXE becomes the reference in REF_DIR. EXE defaults to
# build/perf/trelvox-prepare; the models come from bench_build --write of the same build.
set -euo pipefail
cd "$(dirname "$0")/.."
ref=$1
exe=$(realpath "${2:-build/perf/trelvox-prepare}")
gen=$(dirname "$exe")/bench/bench_build
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$gen" --write "$work/models"
m=$work/models
# name, source, configuration, options
cases=(
  "crate_text_plain examples/crate.src examples/prepare.cfg -binary 0 -optimize 0"
  "crate_text_optim examples/crate.src examples/prepare.cfg -binary 0 -optimize 1"
  "crate_bin_plain examples/crate.src examples/prepare.cfg -binary 1 -optimize 0"
  "crate_bin_optim examples/crate.src examples/prepare.cfg -binary 1 -optimize 1"
  "grid_limit_adj $m/grid.src $m/limit_adj.cfg -optimize 0"
  "grid_limit_adj_optim $m/grid.src $m/limit_adj.cfg -optimize 1"
  "grid_nolimit_adj $m/grid.src $m/nolimit_adj.cfg -optimize 0"
  "grid_limit_text $m/grid.src $m/limit.cfg -binary 0"
  "skin_limit_adj $m/skin.src $m/limit_adj.cfg"
  "skin_subscr_adj $m/skin.src $m/subscr_adj.cfg"
  "skin_nolimit_adj $m/skin.src $m/nolimit_adj.cfg -binary 0"
  "partic_gen $m/partic.src $m/partic.cfg -binary 0"
  "partic_limit $m/partic.src $m/limit.cfg"
)

out=$work/out
if [ ! -d "$ref" ]; then out=$ref; fi
mkdir -p "$out"
for c in "${cases[@]}"; do
  read -r name src cfg opts <<<"$c"
  dir=$out/$name
  mkdir -p "$dir"
  rc=0
  # shellcheck disable=SC2086
  "$exe" -quiet 1 $opts "$src" "$dir/log.txt" "$dir/out/model.mdl" "$cfg" >"$dir/stdout" 2>&1 || rc=$?
  echo "$rc" >"$dir/rc"
  # the reports name the output paths
  sed -i "s|$dir|<dir>|g" "$dir/stdout"
done
if [ "$out" = "$ref" ]; then
  echo "reference written to $ref ($(find "$ref" -type f | wc -l) files)"
  exit 0
fi

# every file of either side, compared byte for byte
fail=0
cnt=0
while IFS= read -r f; do
  cnt=$((cnt + 1))
  if ! cmp -s "$ref/$f" "$out/$f"; then
    echo "DIFFERS: $f"
    fail=1
  fi
done < <( (cd "$ref" && find . -type f; cd "$out" && find . -type f) | sort -u)
if [ "$fail" -ne 0 ]; then
  echo "outputs differ"
  exit 1
fi
echo "all $cnt files identical"
