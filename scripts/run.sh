#!/usr/bin/env bash
# Installs what is missing, builds setup-installers and starts it with the shipped catalogue.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh run
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target setup-installers
exec build/setup-installers
