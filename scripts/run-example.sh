#!/usr/bin/env bash
# Fresh machine to running server: install what is missing, build the server
# alone (the tests and benchmarks are the test command's business) and start
# it in the foreground on the bundled example configuration.
# BUILD_DIR chooses the build folder (default build), RUN_DIR the folder the
# server runs in (default run; the configuration is copied there once and
# then left as the operator edits it).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
RUN_DIR=${RUN_DIR:-run}
bash scripts/install-deps.sh
# A configured build folder re-runs cmake by itself when it must.
[ -f "$BUILD_DIR/CMakeCache.txt" ] || cmake -S . -B "$BUILD_DIR" >/dev/null
cmake --build "$BUILD_DIR" --target mv_serv -j"$(nproc)"
server=$(cd "$BUILD_DIR" && pwd)/mv_serv
mkdir -p "$RUN_DIR"
cp -n examples/mv_serv.conf "$RUN_DIR/mv_serv.conf" 2>/dev/null || true
# The setup and builder pages, for "mv_serv setup" or "mv_serv builder" run there.
cp -rn examples/setup examples/config_builder "$RUN_DIR/" 2>/dev/null || true
cd "$RUN_DIR"
echo "Starting $server in $(pwd) (stop it with Ctrl-C)"
# exec keeps this shell's PID, so the file names this one server exactly:
# signal it by that, not by a pattern that other servers match too.
echo $$ > mv_serv.pid
exec "$server" mv_serv.conf
