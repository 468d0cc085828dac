#!/usr/bin/env bash
# Build everything and run every test. BUILD_DIR and CMAKE_ARGS choose the
# build (the sanitizer run uses them).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Test-only tools: curl drives the embedded HTTP library's server.
if ! command -v curl >/dev/null 2>&1; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q curl </dev/null
fi
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" ${CMAKE_ARGS:-}
cmake --build "$BUILD_DIR" -j"$(nproc)"
cd "$BUILD_DIR"
ctest --output-on-failure -j"$(nproc)" --timeout 300 </dev/null
