#!/usr/bin/env bash
# Sets up the machine, builds Klov and starts it on the regression-test network.
# Extra arguments are passed to the program (for example -server or -gen).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$(nproc)"
if [ -x build/release/desktop/klov ]; then
  exec build/release/desktop/klov -regtest "$@"
fi
echo "Built the libraries. The program itself is not built yet; once it is, this starts:"
echo "  build/release/desktop/klov -regtest $*"
