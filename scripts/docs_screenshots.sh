#!/usr/bin/env bash
# Writes docs/send-dialog.png, the Send dialog at 900 x 620 as the window tests draw it
# on a regtest wallet. Needs an optimised build (bash scripts/test.sh, or build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build build/release --target klov_gui_tests klov_test_window
mkdir -p docs
KLOV_DOCS_DIR="$PWD/docs" xvfb-run -a -s "-screen 0 1280x800x24" \
  build/release/tests/klov_gui_tests --gtest_filter='DialogFlowTest.Screenshots*'
