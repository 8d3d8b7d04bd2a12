#!/usr/bin/env bash
# Configures and builds one build folder: build.sh FOLDER [cmake options...]
# VANTRO_BUILD_JOBS caps the parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
folder=$1
shift
cmake -S . -B "$folder" -G Ninja "$@" >/dev/null
cmake --build "$folder" -j "${VANTRO_BUILD_JOBS:-$(nproc)}"
