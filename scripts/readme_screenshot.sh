#!/usr/bin/env bash
# Makes docs/main-window.png anew, the picture at the top of README.md: the window's test
# build at its opening size on a fresh regression-test wallet with mined, received, sent
# and to-self payments, as the window test builds it. Run from anywhere after the release
# build exists (scripts/test.sh or scripts/run.sh made it).
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f build/release/build.ninja ] ||
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKLOV_WERROR=ON
cmake --build build/release -j 8 --target klov_gui_tests klov_test_window
KLOV_README_SCREENSHOT="$PWD/docs/main-window.png" xvfb-run -a -s "-screen 0 1280x800x24" \
  build/release/tests/klov_gui_tests --gtest_filter=MainWindowTest.EachTabShowsItsRows
echo "docs/main-window.png"
