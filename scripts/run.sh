#!/usr/bin/env bash
# Builds Brindle and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build >/dev/null
exec build/brindle --show samples/sample.torrent
