#!/usr/bin/env bash
# `make run`: build/windows/VellumtideSetup.exe under Wine, in a prefix of its own under build/, with the
# arguments given (make run ARGS="--appinstaller https://…"). Without a display it runs on a virtual one,
# saves a screenshot of each page, closes each page as a user would, and ends by itself.
set -euo pipefail
cd "$(dirname "$0")/.."
exec /usr/bin/python3 tests/e2e/run.py --build build/windows -- "$@"
