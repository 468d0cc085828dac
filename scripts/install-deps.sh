#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing.
# With "test" it also installs what only the tests need: xmllint and jq, which
# the statistics tests read documents back with, and clang with its sanitizer
# and libFuzzer runtimes, for the fuzz targets.
set -euo pipefail
want=(g++ cmake make zlib1g-dev libexpat1-dev libgtest-dev libgmock-dev libbenchmark-dev python3)
[ "${1:-}" = test ] && want+=(libxml2-utils jq clang libclang-rt-dev)
need=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${need[@]}" </dev/null
fi
