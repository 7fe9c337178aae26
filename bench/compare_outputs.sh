#!/usr/bin/env bash
# Runs the prepare tool over a fixed set of models and configurations and compares every
# output file, the standard output and the exit code byte for byte with a reference run:
#
#   bench/compare_outputs.sh REF_DIR [EXE] [--large]
#
# With no REF_DIR yet, the run of EXE becomes the reference in REF_DIR. EXE defaults to
# build/perf/trelvox-prepare; the models come from bench_build --write of the same build.
# --large adds the side-by-side benchmark's meshes (compare_gen: a 1M-triangle torus, binary,
# and a 100k one, text; 250k disjoint triangles; the skinned tube) with its full configuration,
# unoptimised and optimised, text and binary (about 4 minutes; their outputs are kept as md5
# sums).
set -euo pipefail
cd "$(dirname "$0")/.."
large=0
args=()
for a in "$@"; do
  if [ "$a" = --large ]; then large=1; else args+=("$a"); fi
done
ref=${args[0]:?usage: bench/compare_outputs.sh REF_DIR [EXE] [--large]}
exe=$(realpath "${args[1]:-build/perf/trelvox-prepare}")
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
if [ "$large" -eq 1 ]; then
  cgen=$(dirname "$exe")/bench/compare_gen
  l=$work/large
  mkdir -p "$l"
  "$cgen" torus 1000000 "$l/torus1m" --bin-only >/dev/null
  "$cgen" torus 100000 "$l/torus100k" --src-only >/dev/null
  "$cgen" soup 250000 "$l/soup" --bin-only >/dev/null
  "$cgen" skin 200000 "$l/skin" --bin-only >/dev/null
  # the side-by-side benchmark's full configuration
  cat >"$l/full.cfg" <<'CFG'
normal_gen_kind_pat: "visual"
tangentu_gen_kind_pat: "visual"
tangentv_gen_kind_pat: "visual"
opp_gen_kind_pat: "visual"
neigh_gen_kind_pat: "visual"
neigh_new_kind: "collision"
pack_array:
  { kind_pat: "*" usage_set: "render"
    packet_max_vert_cnt: 64 packet_max_tri_cnt: 126 packet_max_bone_cnt: 4
    vertex_dist_score_array: 1.0 0.5 0.33333334 0.25 0.2 0.16666667 0.14285715 0.125 0.11111111 0.1 0.09090909 0.083333336 0.07692308 0.071428575 0.06666667 0.0625 }
CFG
  cases+=(
    "large_torus1m_bin $l/torus1m.bin.src $l/full.cfg -binary 1 -optimize 0"
    "large_torus100k_text $l/torus100k.txt.src $l/full.cfg -binary 0 -optimize 0"
    "large_torus100k_optim $l/torus100k.txt.src $l/full.cfg -binary 1 -optimize 1"
    "large_soup_optim $l/soup.bin.src $l/full.cfg -binary 1 -optimize 1"
    "large_skin_bin $l/skin.bin.src $l/full.cfg -binary 1 -optimize 0"
    "large_skin_optim_text $l/skin.bin.src $l/full.cfg -binary 0 -optimize 1"
  )
fi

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
  # large outputs are kept as their md5 sums
  if [[ $name == large_* ]]; then
    find "$dir" -type f ! -name '*.md5' | while IFS= read -r f; do
      md5sum <"$f" >"$f.md5"
      rm "$f"
    done
  fi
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
