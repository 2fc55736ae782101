#!/usr/bin/python3
"""`make run`: VellumtideSetup.exe under Wine in a prefix of its own under build/, with the given arguments.

With a display it is an ordinary run. Without one it runs on a virtual display, saves a screenshot of every
page, closes each page as a user would (the progress page closes by itself), and prints where the
screenshots are and the exit code. No test component is registered: the program meets Wine as it is.

    run.py --build build/windows [-- arguments for the program]
"""

import argparse
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

PAGES = {"Installing Vellumtide\u2026": "progress", "Vellumtide is installed": "installed",
         "Vellumtide couldn't be installed": "failed"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("args", nargs="*")
    options = parser.parse_args()
    build = Path(options.build).resolve()
    tools = {"exe": build / "VellumtideSetup.exe", "launcher": build / "tests/e2e/launcher.exe",
             "inspector": build / "tests/e2e/inspector.exe"}
    for path in tools.values():
        if not path.exists():
            sys.exit(f"{path} is missing: build the windows preset first")
    prefix = harness.Prefix(build.parent / "run-wine", {"inspector": tools["inspector"]}, component=False)
    prefix.ensure()
    cmdline = harness.command_line(tools["exe"], options.args)

    if os.environ.get("DISPLAY"):
        session = harness.Session(prefix, tools, build.parent / "run-wine" / "screenshots",
                                  display=os.environ["DISPLAY"])
        try:
            session.start(cmdline)
            code = session.wait_exit(timeout=24 * 3600)
        finally:
            session.teardown()
        print(f"exit code {code}")
        return 0

    shots = build.parent / "run-wine" / "screenshots" / time.strftime("%Y%m%d-%H%M%S")
    # Services started ahead, on a display of their own: a program and the inspector that both start them
    # at once can leave the inspector waiting.
    prefix.start_services(bound_seconds=900)
    session = harness.Session(prefix, tools, shots)
    code = None
    try:
        session.start(cmdline)
        seen = set()
        deadline = time.monotonic() + 600
        while time.monotonic() < deadline and not session.event("exit"):
            page = session.inspect()
            if not page.get("windows") or page["hwnd"] in seen:
                time.sleep(0.1)
                continue
            seen.add(page["hwnd"])
            name = PAGES.get(page["instruction"], "page")
            path = session.screenshot(name)
            print(f"{name} page: {page['instruction']!r} — {page['content']!r} ({path})", flush=True)
            if name in ("installed", "failed"):
                # Close, as a user would; "Open Vellumtide" would start an app that Wine does not have.
                for b in page["buttons"]:
                    if b["id"] == 8:
                        session.click(b["rect"])
        code = session.wait_exit(timeout=max(1, deadline - time.monotonic()))
    except harness.Failure as failure:
        print(f"run.py: {failure}")
    finally:
        fault = session.wine_fault() if session.event("exit") else None
        session.teardown()
        prefix.stop_services()
    if fault:
        # Not the program's doing: see harness.WINE_X11_UNMAP_FAULT. The exit code below is Wine's.
        print("Wine's X11 driver ended the program (Xlib: " + " ".join(fault.split()) + "); run it again")
    print(f"screenshots: {shots}")
    print(f"exit code {code}" if code is not None else "the program did not end by itself; it was stopped")
    return 0 if code is not None else 1


if __name__ == "__main__":
    sys.exit(main())
