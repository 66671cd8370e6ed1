#!/usr/bin/env bash
# Builds Brindle and opens its window.
#
#   scripts/run.sh [ARGS...]          the window on a root of its own (build/run-root) that holds the
#                                     sample torrent and its files in Samples/, ready to open for
#                                     leeching or to seed; ARGS go to brindle (e.g. a .torrent file)
#   scripts/run.sh --plain [ARGS...]  the window on your own root (~/.local/share/brindle)
#   scripts/run.sh --demo             the offline demonstration without windows: a local tracker, a
#                                     seeding and a downloading Brindle on this machine (scripts/demo.sh);
#                                     also what runs when there is no display
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build >/dev/null
case "${1:-}" in
  --demo)
    exec scripts/demo.sh
    ;;
  --plain)
    shift
    exec build/brindle "$@"
    ;;
esac
if [ $# -eq 0 ] && [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}${QT_QPA_PLATFORM:-}" ]; then
  echo "run: no display here (DISPLAY and WAYLAND_DISPLAY are unset): running the offline demonstration instead"
  exec scripts/demo.sh
fi
root="$PWD/build/run-root"
mkdir -p "$root/Samples"
cp -f samples/sample.torrent "$root/Samples/"
cp -rf samples/sample "$root/Samples/"
echo "run: device root $root; the sample torrent is in $root/Samples (Tools > Open a Torrent for Seeding)"
exec build/brindle --root "$root" "$@"
