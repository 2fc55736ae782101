"""Wine, Xvfb and the harness's small Windows programs, shared by the end-to-end scenarios, `make run` and
`make bench`.

Everything started here is ended here, by process id: the Xvfb of a session, the launcher and every Wine
process that carries the session's marker in its environment, and, for a prefix that this harness created,
its Wine services.
"""

import hashlib
import json
import os
import re
import select
import signal
import subprocess
import threading
import time
from pathlib import Path

TITLE = "Vellumtide Setup"
WINE_ENV = {
    "WINEDEBUG": "-all",
    # No Mono or Gecko prompt, no menu entries, and a crash gives a failing exit code instead of a debugger.
    "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d",
}
# Names of the harness's environment that no Wine program it starts receives. Windows reads names without
# regard to case, so the comparison ignores case too.
DROPPED_PREFIXES = ("WINE", "FAKE_", "VELLUMTIDE_SIGN_")
CLASSES = ("Windows.Management.Deployment.PackageManager", "Windows.Foundation.Uri")
# Bounds for one answer of the inspector and for one run of a program. Generous: on a loaded machine with two
# cores an inspection has gone unanswered for 20 s. They bound failures, not passing runs.
INSPECT_SECONDS = 30
RUN_SECONDS = 180
# Wine 8's X11 driver, now and then, while it handles focus events of a window that is already destroyed
# (the page before, right after the next page is mapped), unmaps that X window; the X server refuses, and
# Xlib's default handler ends the whole process. The program sees nothing: it is gone between two messages,
# and Wine reports exit code 0. A Wine process starting on the same display while a page is up provokes it
# (an inspector started for every reading did, in about one run in ten; none in 80 runs without), which is
# why the session keeps one inspector. It is this text on the program's standard error, and nothing else,
# that marks a run as ended by Wine rather than by the program.
WINE_X11_UNMAP_FAULT = re.compile(r"X Error of failed request: +BadWindow \(invalid Window parameter\)\s*\n"
                                  r"\s*Major opcode of failed request: +10 \(X_UnmapWindow\)")


class Failure(Exception):
    pass


def windows_path(path):
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def quote_argument(argument):
    """One argument as the C runtime's splitting of a wide command line reads it back unchanged."""
    if argument and not any(c in argument for c in ' \t"'):
        return argument
    out, backslashes = '"', 0
    for c in argument:
        if c == "\\":
            backslashes += 1
            continue
        if c == '"':
            out += "\\" * (2 * backslashes + 1) + '"'
        else:
            out += "\\" * backslashes + c
        backslashes = 0
    return out + "\\" * (2 * backslashes) + '"'


def command_line(exe, args):
    return " ".join([quote_argument(windows_path(exe))] + [quote_argument(a) for a in args])


def _reg_expand_sz(text):
    data = (text + "\0").encode("utf-16-le")
    return "hex(2):" + ",".join(f"{b:02x}" for b in data)


def _reg_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def processes_with(pairs):
    """Process ids whose environment holds every NAME=VALUE pair given."""
    wanted = [f"{k}={v}".encode() for k, v in pairs.items()]
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            environ = Path(f"/proc/{entry}/environ").read_bytes().split(b"\0")
        except OSError:
            continue
        if all(w in environ for w in wanted):
            found.append(int(entry))
    return found


def kill_pids(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


class Xvfb:
    """A virtual display of its own; -displayfd lets the server pick a free number atomically."""

    def __init__(self, bound_seconds=None):
        read, write = os.pipe()
        command = ["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24", "-nolisten", "tcp"]
        if bound_seconds:
            command = ["timeout", str(bound_seconds)] + command
        self.process = subprocess.Popen(command, pass_fds=(write,), stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(write)
        number = b""
        deadline = time.monotonic() + 10
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                self.stop()
                raise Failure("Xvfb did not report a display within 10 s")
            chunk = os.read(read, 16)
            if not chunk:
                self.stop()
                raise Failure("Xvfb ended before it reported a display")
            number += chunk
        os.close(read)
        self.display = ":" + number.decode().strip()

    def stop(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()

    def screenshot(self, path):
        path.parent.mkdir(parents=True, exist_ok=True)
        # A picture taken while a window is being mapped is now and then refused; the next one is fine.
        for _ in range(3):
            xwd = subprocess.run(["xwd", "-root", "-silent", "-display", self.display], capture_output=True,
                                 timeout=60)
            made = subprocess.run(["convert", "xwd:-", f"png:{path}"], input=xwd.stdout, capture_output=True,
                                  timeout=60)
            if xwd.returncode == 0 and made.returncode == 0:
                return path
            time.sleep(0.05)
        raise Failure(f"no screenshot of {self.display}: {xwd.stderr.decode(errors='replace')} "
                      f"{made.stderr.decode(errors='replace')}")

    def xdotool(self, *args):
        subprocess.run(["xdotool", *args], env={**os.environ, "DISPLAY": self.display}, timeout=60, check=True)


class Prefix:
    """A throw-away Wine prefix under the build tree, created on first use and set up by one .reg import."""

    def __init__(self, root, tools=None, component=True):
        self.root = Path(root).resolve()
        self.path = self.root / "prefix"
        self.tools = tools or {}
        self.component = component
        self.services_file = self.root / "services.json"

    def env(self, extra=None, display=None):
        # Nothing of the caller's Wine, test component or display settings; and none of the build's signing
        # settings (VELLUMTIDE_SIGN_PASSWORD is a secret), which no Wine program has any use for.
        env = {k: v for k, v in os.environ.items()
               if not k.upper().startswith(DROPPED_PREFIXES) and k not in ("DISPLAY", "E2E_RECORD_FILE")}
        env.update(WINE_ENV)
        env["WINEPREFIX"] = str(self.path)
        if display:
            env["DISPLAY"] = display
        env.update(extra or {})
        return env

    def registry(self):
        lines = ["Windows Registry Editor Version 5.00", "",
                 # Without a window manager, Wine otherwise waits 2 s at every window hide.
                 r"[HKEY_CURRENT_USER\Software\Wine\X11 Driver]", '"Managed"="N"', ""]
        if self.component:
            for name in CLASSES:
                # Expanded in the calling process: each run names its own component, or none.
                lines += [rf"[HKEY_LOCAL_MACHINE\Software\Microsoft\WindowsRuntime\ActivatableClassId\{name}]",
                          '"DllPath"=' + _reg_expand_sz("%FAKE_WINRT_DLL%"), '"ActivationType"=dword:00000000', ""]
        if "recorder" in self.tools:
            command = f'"{windows_path(self.tools["recorder"])}" "%1"'
            # "shell:AppsFolder\…" reaches the handler of the scheme "shell"; the link, that of "https".
            for scheme in ("shell", "https"):
                lines += [rf"[HKEY_CLASSES_ROOT\{scheme}\shell\open\command]", "@=" + _reg_string(command), ""]
        return "\r\n".join(lines) + "\r\n"

    def ensure(self):
        text = self.registry()
        stamp = self.root / "prefix.stamp"
        digest = hashlib.sha256(text.encode()).hexdigest()
        if self.path.is_dir() and stamp.exists() and stamp.read_text() == digest:
            return
        self.root.mkdir(parents=True, exist_ok=True)
        if not (self.path / "system.reg").exists():
            print(f"creating the Wine prefix {self.path} (about 10 s)", flush=True)
            subprocess.run(["wineboot", "--init"], env=self.env(), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=180, check=True)
        reg = self.root / "settings.reg"
        reg.write_bytes(b"\xff\xfe" + text.encode("utf-16-le"))
        subprocess.run(["wine", "reg", "import", windows_path(reg)], env=self.env(), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60, check=True)
        subprocess.run(["wineserver", "-w"], env=self.env(), timeout=60)
        stamp.write_text(digest)

    def start_services(self, bound_seconds=1200):
        """Keeps the prefix's services up: a `wine cmd` that waits on a FIFO nobody writes to, on a display of
        its own. Both end by themselves after bound_seconds should nobody stop them."""
        self.stop_services()
        display = Xvfb(bound_seconds)
        fifo = self.root / "keeper.fifo"
        if not fifo.exists():
            os.mkfifo(fifo)
        stdin = os.open(fifo, os.O_RDWR)
        keeper = subprocess.Popen(["timeout", str(bound_seconds), "wine", "cmd"], stdin=stdin,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  env=self.env({"E2E_KEEPER": "1"}, display.display), start_new_session=True)
        os.close(stdin)
        self.services_file.write_text(json.dumps({"keeper": keeper.pid, "xvfb": display.process.pid}))
        # Ready once cmd itself runs: the services are up by then.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if any(b"cmd.exe" in Path(f"/proc/{p}/cmdline").read_bytes().lower()
                   for p in processes_with({"WINEPREFIX": str(self.path), "E2E_KEEPER": "1"})
                   if Path(f"/proc/{p}/cmdline").exists()):
                break
            time.sleep(0.1)
        else:
            raise Failure("the prefix's services did not come up within 60 s")
        # The first user32 programs after a start of the services now and then wait a long while on each other;
        # one program run here, alone, takes that wait out of the scenarios.
        if "inspector" in self.tools:
            subprocess.run(["wine", str(self.tools["inspector"])], env=self.env(None, display.display),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)

    def stop_services(self):
        if self.services_file.exists():
            state = json.loads(self.services_file.read_text())
            for key in ("keeper", "xvfb"):
                try:
                    os.killpg(state[key], signal.SIGKILL)
                except ProcessLookupError:
                    pass
            self.services_file.unlink()
        if self.path.is_dir():
            subprocess.run(["wineserver", "-k"], env=self.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=30)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and processes_with({"WINEPREFIX": str(self.path)}):
                time.sleep(0.1)
            # Once, after a hung run, Wine's own services survived wineserver -k.
            kill_pids(processes_with({"WINEPREFIX": str(self.path)}))

    def services_running(self):
        return self.services_file.exists()


class Session:
    """One run of one program in the prefix, on a display of its own."""

    def __init__(self, prefix, tools, shots, env=None, poll_ms=10, display=None):
        self.prefix = prefix
        self.tools = tools
        self.shots = Path(shots)
        self.marker = f"{os.getpid()}-{time.monotonic_ns()}"
        self.extra = dict(env or {})
        self.extra["E2E_SESSION"] = self.marker
        self.poll_ms = poll_ms
        self.events = []
        self.shot_count = 0
        self.last_page = None
        # A display of the caller's (make run on a desktop) is used as it is and left alone.
        self.xvfb = Xvfb(600) if display is None else None
        self.display = display or self.xvfb.display
        self.launcher = None
        self.stderr_path = None
        self.deadline = time.monotonic() + RUN_SECONDS
        self.inspector = None
        self.inspector_buffer = b""
        self.inspector_timeouts = 0

    def env(self, more=None):
        return self.prefix.env({**self.extra, **(more or {})}, self.display)

    def start(self, cmdline, cwd=None):
        """cwd: the launcher's current directory, which the program inherits; the caller's when not given."""
        more = {"LAUNCH_CMDLINE": cmdline}
        # Wine's debug channels for the launcher and the program it starts (not the inspector), if asked for:
        # E2E_WINEDEBUG=+pid,+timestamp,+taskdialog,… The program's standard error is kept either way: Wine
        # and Xlib say there why a process ended by itself.
        channels = os.environ.get("E2E_WINEDEBUG")
        if channels:
            more["WINEDEBUG"] = channels
        self.shots.mkdir(parents=True, exist_ok=True)
        self.stderr_path = self.shots / "wine-stderr.log"
        self.deadline = time.monotonic() + RUN_SECONDS
        with open(self.stderr_path, "wb") as stderr:
            self.launcher = subprocess.Popen(["wine", str(self.tools["launcher"]), str(self.poll_ms)],
                                             env=self.env(more), stdout=subprocess.PIPE, stderr=stderr,
                                             stdin=subprocess.DEVNULL, cwd=cwd)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.launcher.stdout:
            try:
                self.events.append(json.loads(line))
            except ValueError:
                self.events.append({"event": "unreadable", "line": line.decode(errors="replace")})

    def event(self, kind):
        return [e for e in self.events if e.get("event") == kind]

    def wine_fault(self):
        """The lines of the program's standard error that show Wine's X11 driver ending it, or None."""
        if not self.stderr_path or not self.stderr_path.exists():
            return None
        match = WINE_X11_UNMAP_FAULT.search(self.stderr_path.read_text(errors="replace"))
        return match.group(0) if match else None

    def _inspector_answer(self, timeout):
        """One line from the session's inspector, started on first use; None if none came within timeout."""
        if self.inspector is None or self.inspector.poll() is not None:
            self._stop_inspector()
            self.inspector = subprocess.Popen(["wine", str(self.tools["inspector"]), "serve"], env=self.env(),
                                              stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                              stderr=subprocess.DEVNULL)
            self.inspector_buffer = b""
        try:
            self.inspector.stdin.write(b"\n")
            self.inspector.stdin.flush()
        except OSError:
            self._stop_inspector()
            return None
        deadline = time.monotonic() + timeout
        out = self.inspector.stdout.fileno()
        while b"\n" not in self.inspector_buffer:
            ready, _, _ = select.select([out], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                self._stop_inspector()
                return None
            chunk = os.read(out, 65536)
            if not chunk:
                self._stop_inspector()
                return None
            self.inspector_buffer += chunk
        line, self.inspector_buffer = self.inspector_buffer.split(b"\n", 1)
        return line

    def _stop_inspector(self):
        if self.inspector is not None:
            if self.inspector.poll() is None:
                self.inspector.kill()
            self.inspector.wait()
            for stream in (self.inspector.stdin, self.inspector.stdout):
                try:
                    stream.close()
                except OSError:
                    pass
            self.inspector = None

    def inspect(self):
        """What the page shows now. An inspector that does not answer is started again, as long as the run's
        bound allows; a progress bar that does not answer belongs to a page being torn down, and is read again."""
        page = None
        for _ in range(5):
            line = None
            while line is None:
                remaining = self.deadline - time.monotonic()
                if remaining <= 0:
                    self.last_page = {"windows": 0, "inspector": f"no answer within the run's {RUN_SECONDS} s"}
                    raise Failure(f"the inspector gave no answer within the run's bound of {RUN_SECONDS} s")
                line = self._inspector_answer(min(INSPECT_SECONDS, remaining))
                if line is None:
                    self.inspector_timeouts += 1
            try:
                page = json.loads(line)
            except ValueError:
                page = {"windows": 0, "unreadable": line.decode(errors="replace")}
            bar = page.get("progress")
            if not (bar and None in (bar.get("min"), bar.get("max"), bar.get("pos"))):
                break
            time.sleep(0.02)
        self.last_page = page
        return page

    def start_failure(self):
        """The launcher's report that the program could not be started, or None. Such a run says nothing about
        the program, which never ran: Wine's process creation failed (once in some twenty runs of the whole
        tier, CreateProcessW gave ERROR_INTERNAL_ERROR, 1359, with nothing on standard error)."""
        errors = self.event("error")
        return f"the launcher could not start the program: {errors[0]}" if errors else None

    def check_started(self):
        """Fails at once once the launcher has said that the program could not be started: nothing will come."""
        failure = self.start_failure()
        if failure:
            raise Failure(failure)

    def wait_page(self, predicate, what, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.check_started()
            page = self.inspect()
            if page.get("windows") and predicate(page):
                return page
            if self.event("exit"):
                break
            time.sleep(0.05)
        exits = self.event("exit")
        if exits:
            shown = [(e["event"], round((e["us"] - self.event("started")[0]["us"]) / 1000)) for e in self.events
                     if e["event"] in ("visible", "gone")]
            raise Failure(f"{what} was not seen: the program ended with {exits[0]['code']} first; its pages "
                          f"(event, ms after start): {shown}")
        raise Failure(f"{what} was not seen within {timeout} s")

    def wait_exit(self, timeout=60, watch=None):
        """The program's exit code. watch, if given, runs at every look, also the last one, and fails the wait by
        raising: it sees every report of the launcher up to the exit, which comes after all the others."""
        deadline = time.monotonic() + timeout
        while True:
            # Read before the checks, so that they have seen everything that came before the exit.
            exits = self.event("exit")
            self.check_started()
            if watch:
                watch()
            if exits:
                return exits[0]["code"]
            if time.monotonic() >= deadline:
                raise Failure(f"the program did not end within {timeout} s")
            time.sleep(0.02)

    def screenshot(self, label):
        self.shot_count += 1
        return self.xvfb.screenshot(self.shots / f"{self.shot_count:02d}-{label}.png")

    def click(self, rect):
        x, y = (rect[0] + rect[2]) // 2, (rect[1] + rect[3]) // 2
        self.xvfb.xdotool("mousemove", str(x), str(y), "click", "1")

    def key(self, *keys):
        # XTEST, not --window: a key sent to a window that it closes stays held down in Xvfb.
        self.xvfb.xdotool("key", *keys)

    def teardown(self):
        self._stop_inspector()
        if self.launcher and self.launcher.poll() is None:
            self.launcher.kill()
        if self.launcher:
            self.launcher.wait()
        kill_pids(processes_with({"WINEPREFIX": str(self.prefix.path), "E2E_SESSION": self.marker}))
        if self.xvfb:
            self.xvfb.stop()
        if not self.prefix.services_running():
            # Services that this session's programs started have its display and would die with it.
            self.prefix.stop_services()
