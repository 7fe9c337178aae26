#!/usr/bin/env bash
# The CMake package with Ninja: the example project over a generated asset set, built from an
# install and from the build tree; cold, no-op and incremental builds, restat of unchanged
# manifests, failed steps, clean.
#   cmake_test.sh SOURCE_DIR BUILD_DIR GEN_ASSETS WORK_PARENT
source "$(dirname "$0")/lib.sh"
src_dir=$1 build_dir=$2 gen=$3
need cmake ninja sha256sum
make_work "$4"

"$gen" "$work/assets" --models 12 --min-tris 200 --max-tris 3000 --seed 7
cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
[ -x "$work/prefix/bin/trelvox-prepare" ] || fail "cmake --install did not install bin/trelvox-prepare"
[ -f "$work/prefix/share/doc/trelvox_prepare/README.md" ] || fail "cmake --install did not install the docs"

# configure PACKAGE_DIR OUT: the example project against one package location
configure() {
  cmake -S "$src_dir/examples/cmake" -B "$2" -G Ninja -DTrelvox_DIR="$1" \
    -DASSET_SOURCE_DIR="$work/assets" -DASSET_CONFIG="$work/assets/prepare.cfg" >"$2.configure.log" 2>&1 ||
    { cat "$2.configure.log"; fail "configure against $1"; }
}
# build OUT: ninja's step descriptions, one a line; a failed build fails the test
build() {
  ninja -C "$1" -j 4 >"$1.ninja.log" 2>&1 || { cat "$1.ninja.log" >&2; fail "ninja failed in $1"; }
  grep -E '^\[[0-9]+/[0-9]+\] |^ninja: ' "$1.ninja.log" || true
}
# steps OUT_TEXT WORD: how many steps of the build printed WORD
steps() {
  grep -c "] $2" <<<"$1" || true
}
# manifests_hold OUT: each manifest names exactly the files of its tree, with their SHA-256
manifests_hold() {
  local m name listed found
  for m in "$1"/*.manifest; do
    name=$(basename "$m" .manifest)
    (cd "$1" && sha256sum --quiet -c "$name.manifest") || fail "$m: a file does not match its SHA-256"
    listed=$(cut -c67- "$m" | sort)
    found=$(cd "$1" && find "$name" -type f | sort)
    [ "$listed" = "$found" ] || fail "$m lists other files than its tree holds"
  done
}

pkg=$work/prefix/lib/cmake/Trelvox
[ -f "$pkg/TrelvoxConfig.cmake" ] || pkg=$(dirname "$(find "$work/prefix" -name TrelvoxConfig.cmake | head -n 1)")
out=$work/from-install
configure "$pkg" "$out"

# cold build: one step per source (crate.src of examples/ is not in ASSET_SOURCE_DIR)
log=$(build "$out")
[ "$(steps "$log" Preparing)" = 12 ] || { echo "$log"; fail "cold build: expected 12 prepare steps"; }
[ "$(steps "$log" Packing)" = 1 ] || fail "cold build: the pack step did not run"
manifests_hold "$out"
grep -q '\$0\.mdl$' "$out"/characters__group00__characters_0000.manifest ||
  fail "the manifest does not name the variant files (name\$N.mdl)"
[ -f "$out/characters__group00__characters_0000.mdl" ] || fail "no master file"

# the build tree as package gives the same manifests, byte for byte
configure "$build_dir" "$work/from-build"
build "$work/from-build" >/dev/null
for m in "$out"/*.manifest; do
  cmp -s "$m" "$work/from-build/$(basename "$m")" || fail "$(basename "$m") differs between the install and the build tree"
done

# no-op build
log=$(build "$out")
grep -q "ninja: no work to do" <<<"$log" || { echo "$log"; fail "no-op build did work"; }

# a source touched but unchanged: its step runs, its manifest stays, the consumer does not run
one=$work/assets/props/group00/props_0001.src
touch "$one"
log=$(build "$out")
[ "$(steps "$log" Preparing)" = 1 ] || { echo "$log"; fail "touch: expected 1 prepare step"; }
[ "$(steps "$log" Packing)" = 0 ] || { echo "$log"; fail "touch: the unchanged manifest did not stop the pack step"; }

# a source whose model is renamed: the old files go, the consumer runs
sed -i 's|name: "props/props_0001"|name: "props/props_0001_b"|' "$one"
log=$(build "$out")
[ "$(steps "$log" Preparing)" = 1 ] || { echo "$log"; fail "rename: expected 1 prepare step"; }
[ "$(steps "$log" Packing)" = 1 ] || { echo "$log"; fail "rename: the pack step did not run"; }
manifests_hold "$out"
[ ! -e "$out/props__group00__props_0001/props/props_0001.mdl" ] || fail "rename: the old model file is still there"
grep -q "props_0001_b.mdl" "$out/assets.index" || fail "rename: the index does not name the new file"

# failed runs fail the step and leave no manifest nor master file: exit 2, then exit 1
cp "$one" "$work/one.src"
printf 'format: "something_else"\ndata: { }\n' >"$one"
if ninja -C "$out" >"$work/fail2.log" 2>&1; then fail "a source the tool refuses (exit 2) did not fail the build"; fi
grep -q "exit code 2" "$work/fail2.log" || { cat "$work/fail2.log"; fail "exit 2: the step did not say why"; }
[ ! -e "$out/props__group00__props_0001.manifest" ] || fail "exit 2 left a manifest"
[ ! -e "$out/props__group00__props_0001.mdl" ] || fail "exit 2 left the master file"
sed 's|name: "props/props_0001_b"|name: "../escape"|' "$work/one.src" >"$one"
if ninja -C "$out" >"$work/fail1.log" 2>&1; then fail "a run with errors (exit 1) did not fail the build"; fi
grep -q "exit code 1" "$work/fail1.log" || { cat "$work/fail1.log"; fail "exit 1: the step did not say why"; }
[ ! -e "$out/props__group00__props_0001.manifest" ] || fail "exit 1 left a manifest"
cp "$work/one.src" "$one"
log=$(build "$out")
[ "$(steps "$log" Preparing)" = 1 ] || { echo "$log"; fail "after the fix: expected 1 prepare step"; }
manifests_hold "$out"

# the example's own models: a scene imported with trelvox_import, then prepared
if [ -x "$work/prefix/bin/trelvox-import" ] && [ -f "$src_dir/examples/barrel.obj" ]; then
  cmake -S "$src_dir/examples/cmake" -B "$work/own" -G Ninja -DTrelvox_DIR="$pkg" >"$work/own.log" 2>&1 ||
    { cat "$work/own.log"; fail "configure with the example's own models"; }
  log=$(build "$work/own")
  [ "$(steps "$log" "Importing barrel_scene")" = 1 ] || { echo "$log"; fail "the scene was not imported"; }
  grep -q '  barrel/barrel\.mdl$' "$work/own/barrel.manifest" || fail "no manifest entry for the imported model"
  # a step of THREADS 2 passes -threads 2 and runs in its pool; the others run on one thread
  grep -Eq -- '-DOPTIONS=[^ ]*-threads,2( |$)' "$work/own/build.ninja" || fail "the barrel step does not pass -threads 2"
  grep -q '^  pool = trelvox_prepare_threads_2$' "$work/own/build.ninja" || fail "the barrel step is in no job pool"
  grep -Eq -- '-DOPTIONS=[^ ]*-threads,1( |$)' "$work/own/build.ninja" || fail "the other steps do not pass -threads 1"
  manifests_hold "$work/own"
fi

# clean removes the model trees
ninja -C "$out" clean >/dev/null
left=$(find "$out" -name '*.mdl' | head -n 3)
[ -z "$left" ] || fail "ninja clean left runtime files: $left"
echo "cmake integration: passed"
