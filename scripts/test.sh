#!/usr/bin/env bash
# Build everything and run every test. BUILD_DIR and CMAKE_ARGS choose the
# build (the sanitizer run uses them).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Test-only tools: the pages and documents are read back with xmllint and jq,
# the page scripts run in nodejs, a headless chromium loads the public and
# administration pages (the latter through chromedriver), curl drives the
# embedded HTTP library's server, libshout's shout feeds the README's v1
# encoder command, and the fuzz targets build with clang and its sanitizer
# and libFuzzer runtimes.
bash scripts/install-deps.sh libxml2-utils jq nodejs chromium chromium-driver curl libshout-tools clang \
  libclang-rt-dev
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" ${CMAKE_ARGS:-}
cmake --build "$BUILD_DIR" -j"$(nproc)"
cd "$BUILD_DIR"
ctest --output-on-failure -j"$(nproc)" --timeout 300 </dev/null
