#!/usr/bin/env bash
# Build everything and run every test. BUILD_DIR and CMAKE_ARGS choose the
# build (the sanitizer run uses them).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Test-only tools: XML and JSON checkers, and a headless browser for the
# public pages. Only those missing are installed.
test_need=()
for p in libxml2-utils jq chromium; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || test_need+=("$p")
done
if [ ${#test_need[@]} -gt 0 ]; then
  echo "installing: ${test_need[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${test_need[@]}" </dev/null
fi
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" ${CMAKE_ARGS:-}
cmake --build "$BUILD_DIR" -j"$(nproc)"
cd "$BUILD_DIR"
ctest --output-on-failure -j"$(nproc)" --timeout 300 </dev/null
