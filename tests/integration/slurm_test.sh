#!/usr/bin/env bash
# scripts/slurm-prepare on a single-node Slurm cluster of the test's own: an asset set in one
# job array gives the same files as local runs; failed tasks are named with their sources.
#   slurm_test.sh SOURCE_DIR TOOL GEN_ASSETS WORK_PARENT
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/slurm_cluster.sh"
src_dir=$1 tool=$2 gen=$3
need sbatch sinfo slurmctld slurmd munged mungekey python3
# the test cluster runs its daemons as root (SlurmUser, SlurmdUser)
[ "$(id -u)" = 0 ] || skip "the test cluster's daemons need root"
make_work "$4"
submit=$src_dir/scripts/slurm-prepare

"$gen" "$work/assets" --models 14 --min-tris 200 --max-tris 2000 --seed 5
cpus=$(nproc)
start_cluster $((cpus < 4 ? cpus : 4))

# the whole set, 3 sources per task: 5 tasks
# a bounded wait: a task that cannot start must not hang the test
timeout 300 "$submit" --per-task 3 --tool "$tool" --quiet "$work/assets/sources.txt" "$work/assets/prepare.cfg" \
  "$work/farm" >"$work/farm.out" 2>&1 || { cat "$work/farm.out"; cluster_logs; fail "slurm-prepare failed on good sources"; }
grep -q "14 sources in 5 tasks of up to 3" "$work/farm.out" || { cat "$work/farm.out"; fail "not split into 5 tasks"; }

# the same sources prepared here, one by one, give the same files
while IFS= read -r src; do
  base=$work/local/${src%.src}
  mkdir -p "$(dirname "$base")"
  (cd "$work/assets" && "$tool" "$src" "$base.log" "$base.mdl" prepare.cfg -quiet 1 >/dev/null)
done <"$work/assets/sources.txt"
diff -r -x .slurm "$work/local" "$work/farm" >"$work/diff.out" || { head -n 20 "$work/diff.out"; fail "the farm's files differ from local runs"; }
[ -f "$work/farm/props/group00/props_0001/props/props_0001.mdl" ] || fail "no runtime model for props_0001"

# failures: a source the tool refuses (exit 2) and one with errors (exit 1) in tasks 1 and 2
cp "$work/assets/props/group00/props_0001.src" "$work/assets/escape.src"
sed -i 's|name: "props/props_0001"|name: "../escape"|' "$work/assets/escape.src"
printf 'format: "something_else"\ndata: { }\n' >"$work/assets/refused.src"
printf '%s\n' env/group00/env_0002.src fx/group00/fx_0003.src refused.src \
  props/group01/props_0006.src escape.src >"$work/assets/bad.txt"
if timeout 300 "$submit" --per-task 2 --tool "$tool" --quiet "$work/assets/bad.txt" "$work/assets/prepare.cfg" \
  "$work/bad" >"$work/bad.out" 2>&1; then
  cat "$work/bad.out"
  fail "slurm-prepare passed although two sources failed"
fi
grep -q "task 1 of job [0-9]* failed" "$work/bad.out" || { cat "$work/bad.out"; fail "task 1 not named"; }
grep -q "refused.src: exit code 2" "$work/bad.out" || { cat "$work/bad.out"; fail "refused.src not named"; }
grep -q "task 2 of job [0-9]* failed" "$work/bad.out" || { cat "$work/bad.out"; fail "task 2 not named"; }
grep -q "escape.src: exit code 1" "$work/bad.out" || { cat "$work/bad.out"; fail "escape.src not named"; }
grep -q "2 of 3 tasks failed" "$work/bad.out" || { cat "$work/bad.out"; fail "failed task count"; }
! grep -q "task 0 of" "$work/bad.out" || fail "task 0 named although it passed"
[ -f "$work/bad/env/group00/env_0002.mdl" ] || fail "the good sources of the failed job were not prepared"

# a list naming a path outside the root is refused before anything is submitted
printf '%s\n' ../outside.src >"$work/assets/outside.txt"
set +e
"$submit" --tool "$tool" "$work/assets/outside.txt" "$work/assets/prepare.cfg" "$work/outside" >"$work/outside.out" 2>&1
rc=$?
set -e
[ "$rc" = 2 ] || { cat "$work/outside.out"; fail "a path outside the root: expected exit code 2, got $rc"; }
grep -q "not a relative path inside the root" "$work/outside.out" || fail "a path outside the root: no reason given"
echo "slurm integration: passed"
