#!/usr/bin/env bash
# Renders the window's pictures for the README into docs/ (Qt's offscreen platform: no display
# needed). Builds into build/ first when the test program is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
test_program=build/tests/ui/ui_screenshots_test
[ -x "$test_program" ] || cmake --build build -j3 --target ui_screenshots_test
BRINDLE_SCREENSHOT_DIR="$PWD/docs" QT_QPA_PLATFORM=offscreen "$test_program"
ls -l docs/window-*.png
