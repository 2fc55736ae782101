#!/usr/bin/python3
"""The end-to-end scenarios: the shipped VellumtideSetup.exe under Wine, on a virtual display, driven with real
keys and clicks, against the test package manager (fake_deployment.dll). Each row of SCENARIOS sets the
command line and the component's behaviour, drives the pages as a user would, and states what must come out:
the exit code, the targets that reach the shell, and what the component received; no row allows a window of the
program other than its pages, such as an error box.

    scenarios.py --list
    scenarios.py <tools> --start-services | --stop-services | --run NAME
    <tools>: --work DIR --exe EXE --component DLL --inspector EXE --launcher EXE --recorder EXE --planted DLL

Each row runs a copy of the executable, byte for byte, from a downloads folder of its own in which planted.dll
lies beside it, as a DLL planted in a user's downloads folder would; that folder is also the current directory,
as when the program is opened from there. The build folder, whose executable is the one shipped, is left as it
is.
"""

import argparse
import json
import os
import re
import shutil
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
from harness import Failure  # noqa: E402

DEFAULT_ADDRESS = "https://download.quorvane.com/windows/Vellumtide.appinstaller"
APP_TARGET = "shell:AppsFolder\\Quorvane.Vellumtide_m7qz2dkv8hnw4!Vellumtide"
PROGRESS = "Installing Vellumtide\u2026"
PROGRESS_TEXT = "Downloading Vellumtide and installing it for you. It keeps itself up to date after that."
CANCELLING = "Cancelling\u2026"
INSTALLED = "Vellumtide is installed"
INSTALLED_TEXT = "You'll find it in the Start menu. It updates itself when a new version comes out."
FAILED = "Vellumtide couldn't be installed"
NO_REASON = "Windows didn't say why."
# The labels of the common buttons are Wine's own.
CANCEL, CLOSE = (2, "Cancel"), (8, "&Close")


def failed_text(message, address):
    return (message + '\n\nYou can also download <a href="' + address +
            "\">Vellumtide.appinstaller</a> and open it, if Windows' App Installer is on this PC.")


# ---------------------------------------------------------------------------------------------------------
# Checks of one page


def expect(condition, what):
    if not condition:
        raise Failure(what)


def buttons(page):
    return [(b["id"], b["text"], b["enabled"]) for b in page["buttons"]]


def button(page, ident):
    for b in page["buttons"]:
        if b["id"] == ident:
            return b
    raise Failure(f"the page has no button {ident}")


def check_progress(page, content=PROGRESS_TEXT, cancel_enabled=True):
    expect(page["instruction"] == PROGRESS, f"progress page instruction {page['instruction']!r}")
    expect(page["content"] == content, f"progress page content {page['content']!r}, expected {content!r}")
    expect(buttons(page) == [(*CANCEL, cancel_enabled)], f"progress page buttons {buttons(page)}")
    expect(page["progress"] is not None, "the progress page has no progress bar")
    expect(not page["links"], "the progress page has a link")


def check_installed(page):
    expect(page["instruction"] == INSTALLED, f"installed page instruction {page['instruction']!r}")
    expect(page["content"] == INSTALLED_TEXT, f"installed page content {page['content']!r}")
    expect(buttons(page) == [(100, "Open Vellumtide", True), (*CLOSE, True)],
           f"installed page buttons {buttons(page)}")
    expect(page["progress"] is None, "the installed page has a progress bar")


def check_failed(page, content):
    """content: the exact text, or a compiled pattern that the whole text must match."""
    expect(page["instruction"] == FAILED, f"failed page instruction {page['instruction']!r}")
    if isinstance(content, str):
        expect(page["content"] == content, f"failed page content {page['content']!r}, expected {content!r}")
    else:
        expect(content.fullmatch(page["content"] or ""), f"failed page content {page['content']!r}, expected "
               f"a match of {content.pattern!r}")
    expect(buttons(page) == [(*CLOSE, True)], f"failed page buttons {buttons(page)}")
    expect(page["progress"] is None, "the failed page has a progress bar")
    expect(len(page["links"]) == 1, "the failed page's content is not one link control")


def is_(instruction):
    return lambda page: page["instruction"] == instruction


# ---------------------------------------------------------------------------------------------------------
# Steps that scenarios share


def wait_launcher_saw(s, pages):
    """The launcher polls for pages on its own; a page that the row holds open must be counted before it goes."""
    deadline = time.monotonic() + 30
    while len(s.event("visible")) < pages:
        if time.monotonic() > deadline:
            raise Failure(f"the launcher saw {len(s.event('visible'))} page(s) within 30 s, expected {pages}")
        time.sleep(0.02)


def after_progress(then):
    """The progress page, which the component keeps up (release=end) until it has been checked; then the rest."""
    def drive(s):
        page = s.wait_page(is_(PROGRESS), "the progress page")
        check_progress(page)
        s.screenshot("progress")
        wait_launcher_saw(s, 1)
        s.release("end")
        then(s)
    return drive


def close(s, page):
    s.click(button(page, 8)["rect"])


def installed_then_close(s):
    page = s.wait_page(is_(INSTALLED), "the installed page")
    check_installed(page)
    s.screenshot("installed")
    close(s, page)


def failed_then_close(content):
    def drive(s):
        page = s.wait_page(is_(FAILED), "the failed page")
        check_failed(page, content)
        s.screenshot("failed")
        close(s, page)
    return drive


def check_no_other_windows(s):
    others = [(e["title"], e["class"]) for e in s.event("window")]
    expect(not others, f"the program showed windows other than its pages (title, class): {others}")


def wait_exit(s, pages_allowed=True):
    """The program's exit code. A window of it other than a page, or with pages_allowed False any page, fails
    the row as soon as the launcher reports it: such a window waits for a user, and a wait for the end would
    only run out."""
    def watch():
        check_no_other_windows(s)
        expect(pages_allowed or not s.event("visible"), "the program showed a page")
    return s.wait_exit(watch=watch)


def shows_nothing(s):
    wait_exit(s, pages_allowed=False)


def wait_progress_with_bar(s, percent):
    return s.wait_page(lambda p: p["instruction"] == PROGRESS and p["progress"] and
                       not p["progress"]["marquee"] and p["progress"]["pos"] == percent,
                       f"the progress bar at {percent}")


# ---------------------------------------------------------------------------------------------------------
# Drivers


def installed_then_open(s):
    page = s.wait_page(is_(INSTALLED), "the installed page")
    check_installed(page)
    s.screenshot("installed")
    s.click(button(page, 100)["rect"])


def bar_state(page):
    """"marquee", or the position of a 0 to 100 bar."""
    check_progress(page)
    bar = page["progress"]
    if bar["marquee"]:
        return "marquee"
    expect((bar["min"], bar["max"]) == (0, 100), f"the bar's range is {bar['min']}..{bar['max']}")
    return bar["pos"]


# After a report that must change nothing on the page, how long the page is watched: two of the dialog's
# 200 ms ticks when the machine keeps up. A slower machine can only make the check weaker, never fail it.
UNCHANGED_SECONDS = 0.45


def follow_bar(shows):
    """shows: what the bar must show after each progress report of the row, in order ("marquee" or a position).
    The component holds each report (release=report) until the page shows what the one before made of it, so no
    state can pass unseen: a marquee while the percentage is 0, then a 0 to 100 bar that shows each position in
    turn and never turns back into a marquee. Every reading in between must show the state before or after."""
    def drive(s):
        page = s.wait_page(is_(PROGRESS), "the progress page")
        state = bar_state(page)
        expect(state == "marquee", f"the bar did not start as a marquee: {state}")
        s.screenshot("progress-marquee")
        wait_launcher_saw(s, 1)
        shot = {state}
        for number, wanted in enumerate(shows, 1):
            before = state
            s.release(f"report-{number}")
            s.wait_logged(lambda log: len([e for e in log if e["event"] == "progress"]) >= number,
                          f"progress report {number} reaching the program")
            watched_until = time.monotonic() + UNCHANGED_SECONDS
            deadline = time.monotonic() + 60
            while True:
                page = s.inspect()
                expect(page.get("windows") and page["instruction"] == PROGRESS,
                       f"the progress page was gone after report {number}")
                state = bar_state(page)
                expect(state in (before, wanted), f"after report {number} the bar showed {state}, expected "
                       f"{wanted} (or {before} until the next tick); the reports' states: {shows}")
                if state == wanted and (wanted != before or time.monotonic() >= watched_until):
                    break
                expect(time.monotonic() < deadline, f"the bar still showed {state} 60 s after report {number}, "
                       f"expected {wanted}")
                time.sleep(0.02)
            if state not in shot:
                shot.add(state)
                s.screenshot(f"progress-{state}")
        s.release("end")
        installed_then_close(s)
    return drive


def drive_failed_link(message, address):
    def drive(s):
        page = s.wait_page(is_(FAILED), "the failed page")
        check_failed(page, failed_text(message, address))
        s.screenshot("failed")
        # Tab reaches the link; Return opens it. Twice: each click opens it again, and the page stays.
        s.key("Tab", "Return")
        s.wait_recorded(1)
        s.key("Return")
        s.wait_recorded(2)
        again = s.inspect()
        expect(again.get("hwnd") == page["hwnd"] and again["instruction"] == FAILED,
               "the failed page did not stay after its link was opened")
        close(s, page)
    return drive


def drive_cancel(outcome):
    """Cancel while running: "Cancelling…", Cancel disabled; Escape and Alt+F4 then change nothing. The component
    ends the operation only once the page has been checked (release=cancel). A key that closed the page later
    than its reading still shows: the run would then end on a page or with an exit code that the row refuses."""
    def drive(s):
        page = wait_progress_with_bar(s, 20)
        check_progress(page)
        s.screenshot("progress")
        s.click(button(page, 2)["rect"])
        page = s.wait_page(lambda p: p["content"] == CANCELLING, "the content \"Cancelling\u2026\"")
        check_progress(page, CANCELLING, cancel_enabled=False)
        s.screenshot("cancelling")
        for keys in (["Escape"], ["alt+F4"]):
            s.key(*keys)
            time.sleep(0.3)
            after = s.inspect()
            expect(after.get("hwnd") == page["hwnd"], f"{keys[0]} closed the page while cancelling")
            check_progress(after, CANCELLING, cancel_enabled=False)
        s.release("cancel")
        if outcome == INSTALLED:
            installed_then_close(s)
    return drive


# ---------------------------------------------------------------------------------------------------------
# Checks of what the component received


# CoGetApartmentType's answers as the component logs them (apt_type, apt_qualifier).
APTTYPE_STA, APTTYPE_MTA, APTTYPE_MAINSTA = 0, 1, 3
APTTYPEQUALIFIER_IMPLICIT_MTA = 1
# The calls that the installation's worker makes, from activation to the handlers.
WORKER_CALLS = ("factory", "activate", "query_manager6", "create_uri", "add", "put_progress", "put_completed")


def apartment(line):
    return f"apartment type {line['apt_type']}, qualifier {line['apt_qualifier']} (hr 0x{line['apt_hr']:08X})"


def component(address=None, cancels=0, deployed=True, status=None):
    def check(log):
        adds = [e for e in log if e["event"] == "add"]
        if not deployed:
            expect(not adds, f"a deployment was started: {adds}")
            return
        expect(len(adds) == 1, f"{len(adds)} deployments were started")
        add = adds[0]
        if address is not None:
            expect(add["uri"] == address, f"the component received the address {add['uri']!r}, not {address!r}")
        expect(add["options"] == 0 and add["volume_null"], f"options {add['options']}, volume null "
               f"{add['volume_null']}")
        order = [e["event"] for e in log if e["event"] in ("put_progress", "put_completed")]
        expect(order == ["put_progress", "put_completed"], f"handlers set in the order {order}")
        got = [e for e in log if e["event"] == "cancel"]
        expect(len(got) == cancels, f"{len(got)} cancels reached the operation, expected {cancels}")
        # The worker holds the multithreaded apartment with CoIncrementMTAUsage, which puts it there implicitly;
        # a CoInitializeEx on the pool thread would show as an explicit member, or as a single-threaded one.
        for e in log:
            if e["thread"] == add["thread"] and e["event"] in WORKER_CALLS:
                expect((e["apt_type"], e["apt_qualifier"]) == (APTTYPE_MTA, APTTYPEQUALIFIER_IMPLICIT_MTA),
                       f"{e['event']} came from {apartment(e)}, not from the multithreaded apartment that the "
                       f"worker holds (type {APTTYPE_MTA}, qualifier {APTTYPEQUALIFIER_IMPLICIT_MTA})")
        for c in got:
            expect(c["thread"] != add["thread"], "the cancel came on the worker that started the deployment, "
                   "not from the page")
            # The user's Cancel runs on the page's thread, the main thread, a single-threaded apartment.
            expect(c["apt_type"] in (APTTYPE_STA, APTTYPE_MAINSTA),
                   f"the cancel came from {apartment(c)}, not from the page's single-threaded apartment")
        if status is not None:
            ends = [e["status"] for e in log if e["event"] == "end"]
            expect(ends == [status], f"the operation ended {ends}, expected [{status}]")
    return check


# ---------------------------------------------------------------------------------------------------------
# The table. args None: no argument at all. fake None: FAKE_WINRT_DLL left unset. dlls: Wine's DLL overrides
# for the row's programs, in addition to the harness's own. pages: how many task dialog windows the run shows,
# one after another; no row allows any other window. A row whose driver looks at the progress page holds the
# deployment at release points (release=…) that the driver opens, never behind a fixed delay that a loaded
# machine outruns.
# The rows whose deployment never runs, or has ended before its handlers are set, cannot be held: their progress
# page closes at the dialog's first tick, and only the launcher's count of pages looks at it.

ODD_ADDRESS = "HTTPS://Download.Quorvane.com:443/windows/../windows/Vellumtide.appinstaller?channel=beta&x=%41#top"
ADDRESS = "https://download.quorvane.com/windows/Vellumtide.appinstaller"
DOWNGRADE = "The package could not be installed because a higher version of this package is already installed."

SCENARIOS = [
    dict(name="installed_open", args=["--appinstaller", ODD_ADDRESS], fake="release=end;end=completed",
         drive=after_progress(installed_then_open), exit=0, shell=[APP_TARGET], pages=2,
         component=component(address=ODD_ADDRESS, status=1)),
    dict(name="installed_close", args=["--appinstaller", ADDRESS], fake="release=end;end=completed",
         drive=after_progress(installed_then_close), exit=0, shell=[], pages=2,
         component=component(address=ADDRESS, status=1)),
    dict(name="marquee_then_percent", args=["--appinstaller", ADDRESS],
         fake="progress=0,0,0,10,40,100;step=0;release=report,end;end=completed",
         drive=follow_bar(["marquee", "marquee", "marquee", 10, 40, 100]), exit=0, shell=[], pages=2,
         component=component(status=1)),
    dict(name="percent_falls_back_and_caps", args=["--appinstaller", ADDRESS],
         fake="progress=0,30,0,250;step=0;release=report,end;end=completed",
         drive=follow_bar(["marquee", 30, 0, 100]), exit=0, shell=[], pages=2, component=component(status=1)),
    dict(name="failed_text_and_code", args=["--appinstaller", ADDRESS],
         fake="release=end;end=error;errorcode=0x80073CF3;extended=0x80073CFB", text="  " + DOWNGRADE + "\\n",
         drive=after_progress(drive_failed_link(DOWNGRADE + "\n\nError 0x80073CFB", ADDRESS)), exit=1,
         shell=[ADDRESS, ADDRESS], pages=2, component=component(address=ADDRESS, status=3)),
    dict(name="failed_text_holds_code", args=["--appinstaller", ADDRESS],
         fake="release=end;end=error;extended=0x800704C7", text="Stopped (error 0x800704c7).",
         drive=after_progress(failed_then_close(failed_text("Stopped (error 0x800704c7).", ADDRESS))), exit=1,
         shell=[], pages=2, component=component(status=3)),
    dict(name="failed_no_text_no_code", args=["--appinstaller", ADDRESS], fake="release=end;end=error",
         drive=after_progress(failed_then_close(failed_text(NO_REASON, ADDRESS))), exit=1, shell=[], pages=2,
         component=component(status=3)),
    dict(name="failed_blank_text_extended_code", args=["--appinstaller", ADDRESS],
         fake="release=end;end=error;errorcode=0x80070005;extended=0x80073CF9", text=" \\n\\u00a0\\t ",
         # The text is the platform's description of the operation's code; the code shown, the extended one.
         drive=after_progress(failed_then_close(re.compile(r"\S(?:.|\n)*\S\n\nError 0x80073CF9" +
                                                           re.escape(failed_text("", ADDRESS))))),
         exit=1, shell=[], pages=2, component=component(status=3)),
    dict(name="failed_results_unavailable", args=["--appinstaller", ADDRESS],
         fake="release=end;end=error;errorcode=0x80070005;getresults=fail",
         drive=after_progress(failed_then_close(re.compile(r"(?:\S(?:.|\n)*\S\n\n)?Error 0x80070005" +
                                                           re.escape(failed_text("", ADDRESS))))),
         exit=1, shell=[], pages=2, component=component(status=3)),
    dict(name="deployment_refused_at_once", args=["--appinstaller", ADDRESS], fake="addfails=0x80073CF0",
         drive=failed_then_close(re.compile(r"(?:\S(?:.|\n)*\S\n\n)?Error 0x80073CF0" +
                                            re.escape(failed_text("", ADDRESS)))),
         exit=1, shell=[], pages=2, component=lambda log: expect(
             [e["event"] for e in log if e["event"] in ("add", "thread")] == ["add"],
             "a refused deployment went on")),
    dict(name="refused_address", args=["--appinstaller", "downloads/Vellumtide.appinstaller"],
         fake="end=completed",
         drive=failed_then_close(failed_text("Not an address: downloads/Vellumtide.appinstaller\n\nError 0x80070057",
                                             "downloads/Vellumtide.appinstaller")),
         exit=1, shell=[], pages=2, component=component(deployed=False)),
    dict(name="empty_address", args=["--appinstaller", ""], fake="end=completed",
         drive=failed_then_close(failed_text("Not an address:\n\nError 0x80070057", "")),
         exit=1, shell=[], pages=2, component=component(deployed=False)),
    dict(name="default_address", args=None, fake="release=end;end=completed",
         drive=after_progress(installed_then_close), exit=0, shell=[], pages=2,
         component=component(address=DEFAULT_ADDRESS, status=1)),
    dict(name="cancel_while_running", args=["--appinstaller", ADDRESS],
         fake="delay=100;progress=0,20;step=300;hold=1;oncancel=canceled;release=cancel",
         drive=drive_cancel(None), exit=1223, shell=[], pages=1,
         component=component(address=ADDRESS, cancels=1, status=2)),
    dict(name="cancel_ends_in_error", args=["--appinstaller", ADDRESS],
         fake="delay=100;progress=20;step=300;hold=1;oncancel=error;release=cancel;errorcode=0x80004004",
         drive=drive_cancel(None), exit=1223, shell=[], pages=1, component=component(cancels=1, status=3)),
    dict(name="cancel_too_late", args=["--appinstaller", ADDRESS],
         fake="delay=100;progress=20;step=300;hold=1;oncancel=completed;release=cancel",
         drive=drive_cancel(INSTALLED), exit=0, shell=[], pages=2, component=component(cancels=1, status=1)),
    dict(name="completed_before_handlers", args=["--appinstaller", ADDRESS], fake="early=1;end=completed",
         drive=installed_then_close, exit=0, shell=[], pages=2,
         component=lambda log: expect([e["ended"] for e in log if e["event"] == "put_completed"] == [True],
                                      "the operation had not ended when its handler was set")),
    # Without the common controls the task dialog cannot be bound: the program gives up with its own exit code,
    # shows nothing, and no error box either. (Under Wine a message box of this program could not appear here
    # anyway: its manifest sends the box's control classes to the common controls, and the box fails to build.)
    # The installation is queued on a worker before the dialog is bound, so the component may or may not have
    # been activated by the time the process ends; the row asks neither.
    dict(name="common_controls_missing", args=["--appinstaller", ADDRESS], fake="end=completed", dlls="comctl32=d",
         drive=shows_nothing, exit=2, shell=[], pages=0, component=lambda log: None),
    dict(name="classes_missing", args=["--appinstaller", ADDRESS], fake=None,
         # Wine's code for a DllPath whose DLL cannot be loaded; an unregistered class gives 0x80040154.
         drive=failed_then_close(re.compile(r"(?:\S(?:.|\n)*\S\n\n)?Error 0x8007007E" +
                                            re.escape(failed_text("", ADDRESS)))),
         exit=1, shell=[], pages=2, component=lambda log: expect(not log, "the component was loaded")),
]


# ---------------------------------------------------------------------------------------------------------
# Running one row


def read_lines(path):
    """The whole lines of a JSON-lines file; a line still being written, without its newline, is left for later."""
    if not path.exists():
        return []
    text = path.read_text(encoding="utf-8")
    return [json.loads(line) for line in text[:text.rfind("\n") + 1].splitlines() if line.strip()]


# What LoadLibraryW sets when no directory that it searched holds the DLL.
ERROR_MOD_NOT_FOUND = 126


def refused_settings(log):
    """What the component said of the row's settings that it did not understand; empty when it understood all.
    Each activation reads them again, so each refusal comes as often; it is named once."""
    refused = list(dict.fromkeys(f"{e['item']} ({e['why']})" for e in log if e["event"] == "refused_setting"))
    return f"the component refused settings of the row: {refused}" if refused else ""


def check_component_log(log):
    """What every row's component log must show, whatever the row: the component understood every setting of
    the row; no bounded wait of it ran out (a release that the driver never gave, a cancel that never came); no
    signing variable of the build reached the program; and the DLL planted beside the program did not load by
    its bare name, though it lay there and loads by its full path."""
    refused = refused_settings(log)
    expect(not refused, refused)
    waited_out = [e for e in log if e["event"] in ("release_timeout", "hold_timeout")]
    expect(not waited_out, f"the component waited out its bound: {waited_out}")
    for e in log:
        if e["event"] != "factory":
            continue
        expect(e["signing_variables"] == "", f"the program's environment holds {e['signing_variables']}")
        expect(all(key in e for key in ("planted_loaded", "planted_error", "planted_loadable")),
               f"the component's activation did not probe planted.dll: {e}")
        expect(not e["planted_loaded"], f"planted.dll, asked for by its bare name inside the program, was loaded "
               f"from {e['planted_from']}: the program's DLL search reaches beyond the system directory")
        expect(e["planted_error"] == ERROR_MOD_NOT_FOUND, f"planted.dll did not load, but with error "
               f"{e['planted_error']}, not {ERROR_MOD_NOT_FOUND}: the loader found a file of that name")
        expect(e["planted_loadable"], "planted.dll does not load by its full path beside the program, so its "
               "not loading by name proves nothing")


def unreleased(log):
    """The release points at which the component is still waiting."""
    waiting = [e["point"] for e in log if e["event"] == "release_wait"]
    for e in log:
        if e["event"] in ("released", "release_timeout"):
            waiting.remove(e["point"])
    return waiting


# The build's signing secrets (tools/sign.sh) must never reach a Wine program that the harness starts. Each run
# carries them in the harness's own environment, the build's own values if it has any, and the component reports
# any that reached the program.
SIGNING_VARIABLES = ("VELLUMTIDE_SIGN_PASSWORD", "VELLUMTIDE_SIGN_PKCS12", "VELLUMTIDE_SIGN_TIMESTAMP_URL")


# A run that Wine's X11 driver ended (see harness.WINE_X11_UNMAP_FAULT), or in which Wine could not start the
# program at all (see harness.Session.start_failure), says nothing about the program; the row runs again, up to
# this many runs in all. Any other failure counts at once.
ATTEMPTS = 3


def run(options, scenario):
    tools = tool_paths(options)
    prefix = harness.Prefix(Path(options.work), tools)
    prefix.ensure()
    out = Path(options.work) / "scenarios" / scenario["name"]
    if out.exists():
        shutil.rmtree(out)
    downloads = out / "downloads"
    downloads.mkdir(parents=True)
    for name in ("exe", "planted"):
        shutil.copyfile(tools[name], downloads / tools[name].name)
    tools = {**tools, "exe": downloads / tools["exe"].name}
    for attempt in range(1, ATTEMPTS + 1):
        # Each run keeps its own files, so that a run that Wine ended can still be looked at.
        where = out if attempt == 1 else out / f"run-{attempt}"
        result, fault = run_once(tools, prefix, scenario, where)
        if result == 0 or not fault:
            if attempt > 1 and result == 0:
                print(f"passed {scenario['name']} on run {attempt}; the runs before were ended by Wine")
            return result
        print(f"WINE FAULT in {scenario['name']}, run {attempt} of {ATTEMPTS}: {fault}", flush=True)
    print(f"FAILED {scenario['name']}: Wine ended the program, or could not start it, in each of {ATTEMPTS} runs")
    return 1


def run_once(tools, prefix, scenario, out):
    """One run of the row: (0 or 1, what Wine did if it ended the program or never started it, else None)."""
    out.mkdir(parents=True, exist_ok=True)
    log, recorded, releases = out / "component.log", out / "shell.log", out / "release"
    releases.mkdir()
    env = {"FAKE_DEPLOY_LOG": harness.windows_path(log), "E2E_RECORD_FILE": harness.windows_path(recorded),
           "FAKE_DEPLOY": scenario.get("fake") or "", "FAKE_DEPLOY_RELEASE": harness.windows_path(releases)}
    if scenario.get("fake") is not None:
        env["FAKE_WINRT_DLL"] = harness.windows_path(tools["component"])
    if "text" in scenario:
        env["FAKE_DEPLOY_TEXT"] = scenario["text"]
    if "dlls" in scenario:
        env["WINEDLLOVERRIDES"] = harness.WINE_ENV["WINEDLLOVERRIDES"] + ";" + scenario["dlls"]
    session = harness.Session(prefix, tools, out, env)

    def wait_recorded(count, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if len(read_lines(recorded)) >= count:
                return
            time.sleep(0.05)
        raise Failure(f"{count} shell call(s) expected, {len(read_lines(recorded))} seen")

    def release(point):
        (releases / point).touch()

    def wait_logged(predicate, what, timeout=60):
        deadline = time.monotonic() + timeout
        while not predicate(read_lines(log)):
            if time.monotonic() > deadline:
                raise Failure(f"the component did not log {what} within {timeout} s")
            time.sleep(0.02)
    session.wait_recorded = wait_recorded
    session.release = release
    session.wait_logged = wait_logged

    try:
        session.start(harness.command_line(tools["exe"], scenario["args"] or []), cwd=tools["exe"].parent)
        scenario["drive"](session)
        code = wait_exit(session)
        expect(code == scenario["exit"], f"exit code {code}, expected {scenario['exit']}")
        # The shell's handler starts on its own, after the program may have ended.
        wait_recorded(len(scenario["shell"]))
        # A page shown after the last expected one, or a shell call beyond those expected, shows up here.
        time.sleep(0.5 if scenario["shell"] else 0.2)
        pages = session.event("visible")
        expect(len(pages) == scenario["pages"], f"{len(pages)} pages were shown, expected {scenario['pages']}")
        targets = []
        for line in read_lines(recorded):
            command = line["command_line"]
            match = re.fullmatch(r'"[^"]*recorder\.exe" "(.*)"', command)
            expect(match, f"the shell started the recorder with {command!r}")
            targets.append(match.group(1))
        expect(targets == scenario["shell"], f"the shell received {targets}, expected {scenario['shell']}")
        scenario["component"](read_lines(log))
        check_component_log(read_lines(log))
    except Failure as failure:
        shot = session.screenshot("failure")
        # Only once the program has ended can its standard error be complete.
        fault = session.wine_fault() if session.event("exit") else None
        if fault:
            fault = (f"Wine's X11 driver ended the program (it unmapped the destroyed X window of a page before; "
                     f"Xlib's default error handler ends the process, which Wine reports as exit code 0). From "
                     f"{session.stderr_path}:\n  " + fault.replace("\n", "\n  "))
        fault = fault or session.start_failure()
        refused = refused_settings(read_lines(log))
        # Settings that the component refused explain, most likely, whatever else went wrong before they were
        # checked.
        if refused and str(failure) != refused:
            failure = f"{refused}; and before that was checked: {failure}"
        print(f"FAILED {scenario['name']}: {failure}")
        print(f"last seen by the inspector: {json.dumps(session.last_page, ensure_ascii=False)}")
        print(f"launcher: {session.events}")
        held = unreleased(read_lines(log))
        if held:
            print(f"the component was still held at {held}: the row never released it")
        if session.inspector_timeouts:
            print(f"the inspector did not answer in time {session.inspector_timeouts} time(s) and was started again")
        print(f"component log: {log}; screenshots: {out} (last: {shot}); the program's standard error: "
              f"{session.stderr_path}")
        return 1, fault
    finally:
        session.teardown()
    print(f"passed {scenario['name']}; screenshots in {out}")
    return 0, None


TOOLS = ("exe", "component", "inspector", "launcher", "recorder", "planted")


def tool_paths(options):
    return {name: Path(getattr(options, name)).resolve() for name in TOOLS}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--start-services", action="store_true")
    parser.add_argument("--stop-services", action="store_true")
    parser.add_argument("--run")
    for name in ("work",) + TOOLS:
        parser.add_argument("--" + name)
    options = parser.parse_args()
    if options.list:
        print("\n".join(s["name"] for s in SCENARIOS))
        return 0
    for name in SIGNING_VARIABLES:
        os.environ.setdefault(name, "e2e-stand-in")
    prefix = harness.Prefix(Path(options.work), tool_paths(options))
    if options.start_services:
        prefix.ensure()
        try:
            prefix.start_services()
        except Failure as failure:
            # Seen once, right after the services of an earlier run were stopped: a `wine cmd` that never came
            # up. Nothing of the program runs here; a second start, from nothing, is a fair test of the prefix.
            print(f"{failure}; stopping everything of the prefix and starting again", flush=True)
            prefix.stop_services()
            prefix.start_services()
        return 0
    if options.stop_services:
        prefix.stop_services()
        return 0
    for scenario in SCENARIOS:
        if scenario["name"] == options.run:
            return run(options, scenario)
    print(f"no scenario {options.run!r}")
    return 2


if __name__ == "__main__":
    sys.exit(main())
