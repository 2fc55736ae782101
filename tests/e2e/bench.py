#!/usr/bin/python3
"""`make bench`: figures from one run under Wine, with the prefix's services kept up throughout.

- the size of VellumtideSetup.exe against its budget of 160 KiB;
- the median time from CreateProcess to the first page visible, for VellumtideSetup.exe and for bench_bare.exe
  (one task dialog, the same resources), and their ratio; the goal is at most 1.10;
- the time from the test component's completion of the deployment to the progress page gone; the goal is one
  timer period of the task dialog (200 ms under Wine) plus 50 ms. The completions come after delays drawn
  evenly from 400 to 600 ms, one whole period, so that they fall at every point of the dialog's timer and the
  slowest run meets the worst case: a completion just after a tick.

Times come from one clock: the launcher and the component both read QueryPerformanceCounter inside Wine.
"""

import argparse
import json
import random
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

BUDGET = 160 * 1024
CLOSE_GOAL_MS = 200 + 50
# The deployment's delays: from a fixed seed, so that two benches on one machine compare like with like.
DELAYS = random.Random(20240613)
ANOMALIES = []
ATTEMPTS = 3


def first_visible(session):
    started = session.event("started")[0]["us"]
    return (session.event("visible")[0]["us"] - started) / 1000


def run_bare(prefix, tools, out):
    session = harness.Session(prefix, tools, out, poll_ms=1)
    try:
        session.start(harness.command_line(tools["bare"], []))
        session.wait_exit()
        return first_visible(session)
    finally:
        session.teardown()


class WineEnded(Exception):
    pass


def run_setup(prefix, tools, out):
    """The figures of one run, the same run again if Wine's X11 driver ended the program (see harness)."""
    for attempt in range(1, ATTEMPTS + 1):
        try:
            return run_setup_once(prefix, tools, out)
        except WineEnded as fault:
            ANOMALIES.append(f"Wine's X11 driver ended the program (run {attempt} of {ATTEMPTS}, not counted): "
                             f"{fault}")
            print(f"WINE FAULT: Wine's X11 driver ended the program; the run does not count and runs again. "
                  f"{fault}", flush=True)
    sys.exit(f"Wine ended the program in each of {ATTEMPTS} runs")


def run_setup_once(prefix, tools, out):
    log = out / "component.log"
    if log.exists():
        log.unlink()
    delay = DELAYS.randint(400, 600)
    env = {"FAKE_WINRT_DLL": harness.windows_path(tools["component"]), "FAKE_DEPLOY": f"delay={delay};end=completed",
           "FAKE_DEPLOY_LOG": harness.windows_path(log)}
    session = harness.Session(prefix, tools, out, env, poll_ms=1)
    try:
        session.start(harness.command_line(tools["exe"], ["--appinstaller", "https://example.com/V.appinstaller"]))
        # The inspector is a Wine process of its own: started while the program starts, it would compete with it
        # and charge the program for its own start-up. The bare program's run starts none, so neither does this
        # one until the launcher has seen the first page.
        deadline = time.monotonic() + 60
        while not session.event("visible") and not session.event("exit") and time.monotonic() < deadline:
            time.sleep(0.005)
        try:
            page = session.wait_page(lambda p: p["instruction"] == "Vellumtide is installed", "the installed page")
            for b in page["buttons"]:
                if b["id"] == 8:
                    session.click(b["rect"])
        except harness.Failure as failure:
            fault = session.wine_fault() if session.event("exit") else None
            if fault:
                raise WineEnded(fault.replace("\n", " ")) from failure
            # Reported, not hidden: the figures of the run still count, the oddity is printed at the end.
            ANOMALIES.append(f"{failure}; launcher saw {session.events}")
        session.wait_exit()
        end = [json.loads(line) for line in log.read_text().splitlines() if '"event":"end"' in line][0]["us"]
        progress = session.event("visible")[0]["hwnd"]
        gone = [e["us"] for e in session.event("gone") if e["hwnd"] == progress][0]
        return first_visible(session), (gone - end) / 1000
    finally:
        session.teardown()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--runs", type=int, default=20)
    options = parser.parse_args()
    build = Path(options.build).resolve()
    e2e = build / "tests/e2e"
    tools = {"exe": build / "VellumtideSetup.exe", "bare": e2e / "bench_bare.exe",
             "component": e2e / "fake_deployment.dll", "inspector": e2e / "inspector.exe",
             "launcher": e2e / "launcher.exe", "recorder": e2e / "recorder.exe"}
    for path in tools.values():
        if not path.exists():
            sys.exit(f"{path} is missing: build the windows preset first")

    size = tools["exe"].stat().st_size
    print(f"VellumtideSetup.exe: {size} bytes ({size / 1024:.1f} KiB; budget {BUDGET // 1024} KiB, "
          f"{'within' if size <= BUDGET else 'OVER'})", flush=True)

    prefix = harness.Prefix(build / "bench", tools)
    prefix.ensure()
    prefix.start_services()
    out = build / "bench" / "runs"
    out.mkdir(parents=True, exist_ok=True)
    bare, setup, closing = [], [], []
    try:
        # One warm-up of each, then the two alternate so that a slow spell of the machine hits both.
        run_bare(prefix, tools, out)
        run_setup(prefix, tools, out)
        for _ in range(options.runs):
            bare.append(run_bare(prefix, tools, out))
            shown, closed = run_setup(prefix, tools, out)
            setup.append(shown)
            closing.append(closed)
    finally:
        prefix.stop_services()

    def figures(values):
        return (f"median {statistics.median(values):.1f} ms (min {min(values):.1f}, max {max(values):.1f}; "
                f"{len(values)} runs)")

    ratio = statistics.median(setup) / statistics.median(bare)
    print(f"start to first page, VellumtideSetup.exe: {figures(setup)}")
    print(f"start to first page, bench_bare.exe:      {figures(bare)}")
    print(f"ratio: {ratio:.3f} (goal at most 1.10, {'met' if ratio <= 1.10 else 'NOT met'})")
    print(f"deployment completed to progress page gone: {figures(closing)} (goal at most {CLOSE_GOAL_MS} ms, one "
          f"tick plus 50 ms: {'met' if max(closing) <= CLOSE_GOAL_MS else 'NOT met'} by the slowest)")
    for anomaly in ANOMALIES:
        print(f"anomaly: {anomaly}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
