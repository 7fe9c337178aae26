#!/usr/bin/env bash
# The Bazel rules offline with a shared HTTP cache served by nginx (WebDAV PUT): a cold build
# fills the cache; after clean --expunge every prepare action is a remote cache hit, and so in a
# second checkout at another path; one changed source runs one action.
#   bazel_test.sh SOURCE_DIR TOOL_DIR GEN_ASSETS WORK_PARENT
source "$(dirname "$0")/lib.sh"
src_dir=$1 tool_dir=$2 gen=$3
need bazel nginx java python3
make_work "$4"
models=16

# the prebuilt tools as the repository @trelvox_tools
mkdir -p "$work/tools"
cp "$tool_dir/trelvox-prepare" "$work/tools/"
# the scene package needs the importer; without it, it stays out of the build
scene=0
if [ -x "$tool_dir/trelvox-import" ] && [ -f "$src_dir/examples/barrel.obj" ]; then
  cp "$tool_dir/trelvox-import" "$work/tools/"
  scene=1
fi
cp "$src_dir/bazel/tools.BUILD" "$work/tools/BUILD"
touch "$work/tools/WORKSPACE"

# checkout DIR: the rules and the example workspace laid out as in the repository
checkout() {
  mkdir -p "$1/bazel" "$1/examples/bazel"
  cp "$src_dir"/bazel/{WORKSPACE,BUILD,defs.bzl,tools.BUILD} "$1/bazel/"
  # the workspace's own files only: not a developer's bazel-* links or assets/ of a try
  cp "$src_dir"/examples/bazel/{WORKSPACE,BUILD,.bazelrc} "$1/examples/bazel/"
  cp "$src_dir/examples/crate.src" "$src_dir/examples/prepare.cfg" "$1/examples/"
  if [ $scene = 1 ]; then
    mkdir -p "$1/examples/bazel/scene"
    cp "$src_dir/examples/bazel/scene/BUILD" "$1/examples/bazel/scene/"
    cp "$src_dir/examples/barrel.obj" "$1/examples/"
  fi
  cp -r "$work/assets" "$1/examples/bazel/assets"
}
"$gen" "$work/assets" --models $models --min-tris 200 --max-tris 3000 --seed 11
checkout "$work/a"
checkout "$work/b"

# the cache: nginx in one process (no master, no daemon) in a folder of its own
port=$(free_port)
ngx=$work/nginx
mkdir -p "$ngx/cache" "$ngx/tmp"
cat >"$ngx/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $ngx/nginx.pid;
error_log $ngx/error.log;
# Bazel opens up to 100 connections at once; fewer here make uploads fail with a mere warning
events { worker_connections 1024; }
http {
  access_log $ngx/access.log;
  client_body_temp_path $ngx/tmp/body;
  proxy_temp_path $ngx/tmp/proxy;
  fastcgi_temp_path $ngx/tmp/fastcgi;
  uwsgi_temp_path $ngx/tmp/uwsgi;
  scgi_temp_path $ngx/tmp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $ngx/cache;
    # the default of 1 MiB refuses larger outputs, and Bazel only warns
    client_max_body_size 0;
    location / {
      dav_methods PUT;
      create_full_put_path on;
      dav_access user:rw;
    }
  }
}
EOF
start_daemon nginx "$ngx/stdout.log" nginx -e "$ngx/error.log" -p "$ngx" -c "$ngx/nginx.conf"
nginx_pid=${daemon_pids[-1]}
wait_port "$port" 20 "$nginx_pid" || { cat "$ngx/error.log" >&2; fail "nginx did not start on 127.0.0.1:$port"; }

# bz CHECKOUT ROOT ARGS...: bazel in the checkout's workspace with an output root of its own;
# its server is shut down and, failing that, killed by its process id at the end
bz() {
  local ws=$1/examples/bazel root=$2
  shift 2
  if [ ! -d "$root" ]; then
    mkdir -p "$root"
    on_exit "stop_bazel '$ws' '$root'"
  fi
  (cd "$ws" && bazel --output_user_root="$root" --max_idle_secs=300 "$@")
}
stop_bazel() {
  local pid_file
  (cd "$1" && timeout 60 bazel --output_user_root="$2" shutdown) >/dev/null 2>&1
  for pid_file in "$2"/*/server/server.pid.txt; do
    [ -f "$pid_file" ] && kill -KILL "$(cat "$pid_file")" 2>/dev/null
  done
  return 0
}
# build CHECKOUT ROOT LOG: an offline build with the remote cache, its execution log in LOG
build() {
  bz "$1" "$2" build --remote_cache="http://127.0.0.1:$port" \
    --override_repository=trelvox_tools="$work/tools" --execution_log_json_file="$3" \
    -- //... >"$3.out" 2>&1 || { tail -n 40 "$3.out" >&2; fail "bazel build in $1 failed"; }
}
# prepare_runs LOG: "hits misses" among the prepare actions of an execution log
prepare_runs() {
  python3 - "$1" <<'PY'
import json, sys
text = open(sys.argv[1]).read()
dec, pos, hits, misses = json.JSONDecoder(), 0, 0, 0
while True:
    while pos < len(text) and text[pos].isspace():
        pos += 1
    if pos >= len(text):
        break
    spawn, pos = dec.raw_decode(text, pos)
    if spawn.get("mnemonic") == "TrelvoxPrepare":
        if spawn.get("remoteCacheHit"):
            hits += 1
        else:
            misses += 1
print(hits, misses)
PY
}
expect_runs() {
  local got
  got=$(prepare_runs "$2")
  [ "$got" = "$1" ] || { tail -n 20 "$2.out" >&2; fail "$3: expected hits/misses $1, got $got"; }
}
# a prepare action per generated source, the crate and, with the importer, the barrel
targets=$((models + 1 + scene))

# cold build: every prepare action runs and its outputs go to the cache
build "$work/a" "$work/root-a" "$work/cold.json"
expect_runs "0 $targets" "$work/cold.json" "cold build"
! grep -q "WARNING: Writing to Remote Cache" "$work/cold.json.out" || fail "uploads to the cache failed"
find "$work/a/examples/bazel/bazel-bin/crate" -name 'crate$0.mdl' | grep -q . || fail "the model tree lacks crate\$0.mdl"
[ -n "$(find "$ngx/cache/cas" -type f | head -n 1)" ] || fail "nothing reached the cache"

# clean --expunge, build again: all from the cache, with the same bytes
(cd "$work/a/examples/bazel/bazel-bin" && find -L . -type f -exec sha256sum {} + | sort -k 2) >"$work/cold.sums"
bz "$work/a" "$work/root-a" clean --expunge >/dev/null 2>&1
build "$work/a" "$work/root-a" "$work/expunged.json"
expect_runs "$targets 0" "$work/expunged.json" "after clean --expunge"
(cd "$work/a/examples/bazel/bazel-bin" && find -L . -type f -exec sha256sum {} + | sort -k 2) >"$work/expunged.sums"
cmp -s "$work/cold.sums" "$work/expunged.sums" || fail "the cached outputs differ from the built ones"

# a second checkout at another path, with an output root of its own
build "$work/b" "$work/root-b" "$work/other.json"
expect_runs "$targets 0" "$work/other.json" "second checkout"

# one source changed: one action runs, the others are hits
sed -i 's|name: "props/props_0001"|name: "props/props_0001_b"|' "$work/b/examples/bazel/assets/props/group00/props_0001.src"
build "$work/b" "$work/root-b" "$work/changed.json"
expect_runs "0 1" "$work/changed.json" "one source changed"
[ -f "$work/b/examples/bazel/bazel-bin/props__group00__props_0001/props/props_0001_b.mdl" ] ||
  fail "the changed source's model is not in its tree"
if [ $scene = 1 ]; then
  [ -f "$work/a/examples/bazel/bazel-bin/scene/barrel/barrel.mdl" ] || fail "the imported scene was not prepared"
fi
echo "bazel integration: passed"
