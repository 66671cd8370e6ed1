#!/usr/bin/env bash
# Builds Brindle and runs its offline demonstration: a seeding and a downloading Brindle with a
# local tracker, all on this machine (scripts/demo.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build >/dev/null
exec scripts/demo.sh
