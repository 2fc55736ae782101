#!/usr/bin/env bash
# `make bench`: figures from one run, not timed tests. The executable's size; the median time from start to
# the first page visible under Wine, for VellumtideSetup.exe and for a bare program with one task dialog and
# the same manifest, and their ratio; the time from the deployment's completion to the progress page gone.
set -euo pipefail
cd "$(dirname "$0")/.."
exec /usr/bin/python3 tests/e2e/bench.py --build build/windows "$@"
