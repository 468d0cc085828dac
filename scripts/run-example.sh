#!/usr/bin/env bash
# Fresh machine to running server: install what is missing, build, start the
# server on the bundled example configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build
cmake --build build -j"$(nproc)"
mkdir -p run
cp -n examples/mv_serv.conf run/mv_serv.conf 2>/dev/null || true
# The setup and builder pages, for "mv_serv setup" or "mv_serv builder" run in run/.
cp -rn examples/setup examples/config_builder run/ 2>/dev/null || true
cd run
exec ../build/mv_serv mv_serv.conf
