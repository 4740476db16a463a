#!/usr/bin/env bash
# Sets up, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset debug
cmake --build build/debug
ctest --test-dir build/debug --output-on-failure -j "$(nproc)"
