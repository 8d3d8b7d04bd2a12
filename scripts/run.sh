#!/usr/bin/env bash
# Installs what is missing, builds Vantro and starts it. Only the program is
# built: the tests and the benchmark wait for scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target vantro
exec build/vantro "$@"
