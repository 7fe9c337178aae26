#!/usr/bin/env bash
# Runs the release prepare tool on generated inputs at scale and reports, for each, the input
# size, the wall time, the peak memory (/usr/bin/time -v) and the peak as a multiple of the
# input size: bench/scale.sh [binary|text]   (TRELVOX_BUILD names another release build tree)
#   - a model of 5,000,000 triangles (1250 x 2000 quads) in one frame;
#   - a model of 20,000 triangles whose 10,201 vertices have 200 frames each;
#   - a model of 200,000 variants (the reader's ordering must stay near linear);
#   - a variant of 20,000 vertices each on a key of its own (refused at once).
set -euo pipefail
cd "$(dirname "$0")/.."
encoding=${1:-binary}
build=${TRELVOX_BUILD:-build/release}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target trelvox-prepare gen_scale -j "$(nproc)" >/dev/null
exe=$build/trelvox-prepare
gen=$build/bench/gen_scale
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

gen_flags=()
if [ "$encoding" = binary ]; then gen_flags=(--binary); fi

cat >"$work/scale.cfg" <<'CFG'
optimize: 1
pack_array:
  { kind_pat: "*" usage_set: "render" packet_max_vert_cnt: 64 packet_max_tri_cnt: 126
    packet_max_bone_cnt: 0 vertex_dist_score_array: 0.75 0.75 0.75 0.6 0.5 0.4 0.3 0.2 }
CFG

"$gen" "$work/tri5m.src" 1250 2000 1 "${gen_flags[@]}"
"$gen" "$work/frm200.src" 100 100 200 "${gen_flags[@]}"
python3 - "$work" <<'PY'
import sys
work = sys.argv[1]
head = 'format: "trelvox_model_5"\ndata: { model_array: { name: "%s" '
with open(work + "/var200k.src", "w") as f:
    f.write(head % "variants" + "model_variant_array: " + "{ }" * 200000 + " } }\n")
with open(work + "/ownkeys.src", "w") as f:
    f.write(head % "keys" + 'model_variant_array: { kind_set: "visual" vertex_array:\n')
    f.writelines("{ frame_array: { key: %d point: 1 2 3 } }\n" % i for i in range(20000))
    f.write("} } }\n")
PY

printf '%-12s %12s %10s %14s %10s %s\n' input bytes wall_s peak_rss_kb rss/input exit
for name in tri5m frm200 var200k ownkeys; do
  src=$work/$name.src
  rm -rf "$work/out" "$work/log.txt"
  set +e
  /usr/bin/time -v "$exe" -quiet 1 "$src" "$work/log.txt" "$work/out/$name.mdl" "$work/scale.cfg" \
    >"$work/$name.out" 2>"$work/$name.time"
  code=$?
  set -e
  bytes=$(stat -c %s "$src")
  wall=$(grep "Elapsed (wall clock)" "$work/$name.time" | awk '{print $NF}')
  rss=$(grep "Maximum resident set size" "$work/$name.time" | awk '{print $NF}')
  ratio=$(awk -v r="$rss" -v b="$bytes" 'BEGIN { printf "%.2f", r * 1024 / b }')
  printf '%-12s %12s %10s %14s %10s %s\n' "$name" "$bytes" "$wall" "$rss" "$ratio" "$code"
  grep -E "fatal" "$work/$name.out" | head -n 1 || true
done
