"""Signs a copy of a built executable with tools/sign.sh and a throw-away certificate, and checks the result: the
signature verifies, nothing but the certificate table and the checksum changed, and the password reached no
argument list, no environment of a program that sign.sh starts, no file (osslsigncode reads it from a pipe) and no
output; a failed signing leaves the file as it was.

usage: test_sign.py EXE SIGN_SCRIPT OSSLSIGNCODE OPENSSL STRACE
"""

import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile

# Keeps the source tree free of a __pycache__ that each run of the tests would leave.
sys.dont_write_bytecode = True

import signing_support as support  # noqa: E402
from signing_support import Failure  # noqa: E402

# Records, for every file that osslsigncode is given as -readpass, what kind of file it is, as seen at the moment
# osslsigncode reads it.
RECORDING_WRAPPER = """#!/bin/sh
previous=
for argument in "$@"; do
    if [ "$previous" = -readpass ]; then
        echo "$(stat -L -c %F "$argument") $argument" >>"{record}"
    fi
    previous=$argument
done
exec "{osslsigncode}" "$@"
"""

# Links by copying its one input to its output: enough for sign.sh --link, which only redirects the output.
LINKER_STANDIN = """#!/bin/sh
[ $# -eq 3 ] && [ "$2" = -o ] || exit 2
exec cp -- "$1" "$3"
"""

# strace -v -y: every argument list and environment in full, and every file descriptor followed by what it is.
EXECVE = re.compile(r'^(\d+)\s+execve\("([^"]*)", \[((?:"(?:[^"\\]|\\.)*"(?:, )?)*)\], ')
OPEN_FOR_WRITING = re.compile(r'^\d+\s+(?:openat\(AT_FDCWD(?:<[^>]*>)?, |open\()"([^"]*)", ([A-Z_|]+)')
WRITE_TO_PIPE = re.compile(r'^\d+\s+write\(\d+<pipe:\[\d+\]>, ')


class Signing:
    def __init__(self, root, sign_script, osslsigncode, strace, pkcs12, password):
        self.root = root
        self.sign_script = sign_script
        self.osslsigncode = osslsigncode
        self.strace = strace
        self.pkcs12 = pkcs12
        self.password = password
        self.tmp = os.path.join(root, "tmp")
        os.mkdir(self.tmp)
        self.record = os.path.join(root, "readpass-record")
        self.wrapper = os.path.join(root, "osslsigncode-recording")
        with open(self.wrapper, "w") as f:
            f.write(RECORDING_WRAPPER.format(record=self.record, osslsigncode=osslsigncode))
        os.chmod(self.wrapper, 0o755)
        self.runs = 0

    def run(self, arguments, password=True, timestamp_url=None):
        """Runs sign.sh under strace; returns (return code, output, the argument lists, the files written)."""
        self.runs += 1
        log = os.path.join(self.root, f"strace-{self.runs}.log")
        env = {k: v for k, v in os.environ.items() if not k.startswith("VELLUMTIDE_SIGN_")}
        env.update(TMPDIR=self.tmp, OSSLSIGNCODE=self.wrapper)
        if password:
            env["VELLUMTIDE_SIGN_PASSWORD"] = self.password
        if timestamp_url:
            env["VELLUMTIDE_SIGN_TIMESTAMP_URL"] = timestamp_url
        result = subprocess.run(
            [self.strace, "-f", "-qq", "-v", "-y", "-s", "1000000", "-e", "trace=execve,open,openat,write", "-o", log,
             self.sign_script, *arguments],
            cwd=self.root, env=env, capture_output=True, text=True)
        output = result.stdout + result.stderr
        if result.returncode != 0 and not os.path.exists(log):
            raise Failure(f"strace could not run sign.sh:\n{output}")
        with open(log, errors="replace") as f:
            trace = f.read()
        # It holds the password where it may be, in sign.sh's own environment and in the pipe; the files left are
        # checked for it.
        os.remove(log)
        executed = []
        written = set()
        needle = support.traces(self.password)
        leaks = []
        first_process = None
        for line in trace.splitlines():
            if m := EXECVE.match(line):
                first_process = first_process or m.group(1)
                executed.append(m.group(3))
                # sign.sh itself starts with the password in its environment, as a build gives it; nothing that it
                # starts may.
                itself = m.group(1) == first_process and f'"{self.sign_script}"' in m.group(3)
                if needle in line and (needle in m.group(3) or not itself):
                    leaks.append(line)
                continue
            if (m := OPEN_FOR_WRITING.match(line)) and re.search(r"O_WRONLY|O_RDWR|O_CREAT", m.group(2)):
                written.add(os.path.join(self.root, m.group(1)))
            # Into a pipe is the one way it may go: a file, even one removed at once, would be a copy that a killed
            # script leaves behind.
            if needle in line and not WRITE_TO_PIPE.match(line):
                leaks.append(line)
        if leaks:
            raise Failure("the password appears in a traced system call:\n" + "\n".join(leaks))
        if needle in output:
            raise Failure(f"the password appears in the output of sign.sh:\n{output}")
        return result.returncode, output, executed, written

    def check_nothing_left(self, beside, *expected):
        """Nothing in the temporary directory, and nothing beside the destination but the files expected there."""
        leftover = [os.path.join(self.tmp, name) for name in os.listdir(self.tmp)]
        leftover += [os.path.join(beside, name) for name in os.listdir(beside) if name not in expected]
        if leftover:
            raise Failure(f"sign.sh left {leftover} behind")


def check_no_file_holds(password, root, written):
    """No file under root, nor any other file that the signing opened for writing, holds the password."""
    needle = support.traces(password).encode()
    paths = set(written)
    for directory, _, names in os.walk(root):
        paths.update(os.path.join(directory, name) for name in names)
    for path in sorted(paths):
        if os.path.isfile(path) and not path.startswith("/dev/"):
            with open(path, "rb") as f:
                if needle in f.read():
                    raise Failure(f"{path} holds the password")


def check_password_pipe(record):
    if not os.path.exists(record):
        raise Failure("osslsigncode was not given the password with -readpass")
    with open(record) as f:
        entries = [line.split(" ", 1) for line in f.read().splitlines()]
    for kind, path in entries:
        if kind != "fifo" or not re.fullmatch(r"/dev/fd/\d+", path):
            raise Failure(f"osslsigncode was given the password in {path}, a {kind}, not in a pipe")
    os.remove(record)


def unreachable_url():
    # A port that was free a moment ago: the connection is refused at once, with no server needed.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}/timestamp"


def main(exe, sign_script, osslsigncode, openssl, strace):
    for tool, path in (("osslsigncode", osslsigncode), ("strace", strace)):
        if not os.access(path, os.X_OK):
            raise Failure(f"{tool} not found ({path}); tools/deps.sh installs it")
    root = tempfile.mkdtemp(prefix="vellumtide-signing-test.")
    try:
        os.chmod(root, 0o700)
        password = support.new_password()
        pkcs12, certificate = support.make_certificate(openssl, root, password)
        signing = Signing(root, sign_script, osslsigncode, strace, pkcs12, password)
        work = os.path.join(root, "work")
        os.mkdir(work)

        # A maker's build is signed already; the comparison needs the file as the linker left it.
        unsigned = os.path.join(work, "unsigned.exe")
        with open(exe, "rb") as f:
            built = f.read()
        if support.is_signed(built):
            support.run([osslsigncode, "remove-signature", "-in", exe, "-out", unsigned])
        else:
            shutil.copyfile(exe, unsigned)
        os.chmod(unsigned, 0o755)
        with open(unsigned, "rb") as f:
            unsigned_bytes = f.read()

        # Signed into a new file.
        signed = os.path.join(work, "signed.exe")
        code, output, executed, written = signing.run([pkcs12, unsigned, signed])
        if code != 0:
            raise Failure(f"sign.sh failed ({code}):\n{output}")
        if not any("-readpass" in argv for argv in executed):
            raise Failure("the trace shows no osslsigncode run: the argument check would prove nothing")
        check_password_pipe(signing.record)
        check_no_file_holds(password, root, written)
        signing.check_nothing_left(work, "unsigned.exe", "signed.exe")
        support.verify(osslsigncode, signed, certificate)
        with open(signed, "rb") as f:
            support.compare(unsigned_bytes, f.read(), expect_resources=True)
        if stat.S_IMODE(os.stat(signed).st_mode) != 0o755:
            raise Failure(f"the signed file has mode {stat.S_IMODE(os.stat(signed).st_mode):o}, not the unsigned "
                          f"file's 755")
        with open(unsigned, "rb") as f:
            if f.read() != unsigned_bytes:
                raise Failure("signing into a new file changed the file signed")

        # Signed in place, as the build does it.
        in_place = os.path.join(work, "in-place.exe")
        shutil.copy2(unsigned, in_place)
        code, output, _, written = signing.run([pkcs12, in_place])
        if code != 0:
            raise Failure(f"sign.sh failed in place ({code}):\n{output}")
        check_password_pipe(signing.record)
        check_no_file_holds(password, root, written)
        signing.check_nothing_left(work, "unsigned.exe", "signed.exe", "in-place.exe")
        support.verify(osslsigncode, in_place, certificate)
        with open(in_place, "rb") as f:
            support.compare(unsigned_bytes, f.read(), expect_resources=True)

        # Linked and signed, as the build does it: the linker writes elsewhere, and only the signed file takes the
        # output's name.
        linker = os.path.join(root, "linker-standin")
        with open(linker, "w") as f:
            f.write(LINKER_STANDIN)
        os.chmod(linker, 0o755)
        # Its name has a space and a pattern character, since sign.sh looks for the leftovers of its killed links
        # with a pattern made from it.
        linked = os.path.join(work, "linked *.exe")
        # What a link of it killed while signing leaves goes; what only looks like it stays.
        killed_leftover = os.path.join(work, ".linked *.exe.signing.Ab12Cd")
        os.mkdir(killed_leftover)
        shutil.copy2(unsigned, os.path.join(killed_leftover, "unsigned.exe"))
        lookalikes = [".linked *.exe.signing.Ab12C", ".linked *.exe.signing.Ab12Cde",
                      ".linked other.exe.signing.Ab12Cd"]
        for name in lookalikes:
            os.mkdir(os.path.join(work, name))
        code, output, executed, written = signing.run(["--link", pkcs12, linker, unsigned, "-o", linked])
        if code != 0:
            raise Failure(f"sign.sh --link failed ({code}):\n{output}")
        links = [argv for argv in executed if argv.startswith(f'"{linker}"')]
        if len(links) != 1 or f'"-o", "{linked}"' in links[0]:
            raise Failure(f"sign.sh --link did not run the link once with its output diverted: {links}")
        check_password_pipe(signing.record)
        check_no_file_holds(password, root, written)
        if os.path.lexists(killed_leftover):
            raise Failure(f"sign.sh --link left {killed_leftover}, the folder of a killed link of the same output")
        if removed := [name for name in lookalikes if not os.path.isdir(os.path.join(work, name))]:
            raise Failure(f"sign.sh --link removed {removed}, which no link of {linked} made")
        signing.check_nothing_left(work, "unsigned.exe", "signed.exe", "in-place.exe", "linked *.exe", *lookalikes)
        support.verify(osslsigncode, linked, certificate)
        with open(linked, "rb") as f:
            support.compare(unsigned_bytes, f.read(), expect_resources=True)
        os.remove(linked)
        for name in lookalikes:
            os.rmdir(os.path.join(work, name))

        # Failures leave the file as it was and nothing behind.
        failures = [
            ("without a password", dict(password=False), r"VELLUMTIDE_SIGN_PASSWORD"),
            ("with a wrong password", dict(), r"(?i)password"),
            ("with an unreachable timestamp server", dict(timestamp_url=unreachable_url()), r"(?i)timestamp"),
        ]
        for what, how, message in failures:
            target = os.path.join(work, "failing.exe")
            shutil.copy2(unsigned, target)
            if what == "with a wrong password":
                signing.password = support.new_password()
            code, output, executed, _ = signing.run([pkcs12, target], **how)
            signing.password = password
            if code == 0:
                raise Failure(f"sign.sh succeeded {what}:\n{output}")
            if not re.search(message, output):
                raise Failure(f"sign.sh failed {what} without saying why:\n{output}")
            with open(target, "rb") as f:
                if f.read() != unsigned_bytes:
                    raise Failure(f"sign.sh changed the file when it failed {what}")
            if "timestamp_url" in how and not any(f'"-ts", "{how["timestamp_url"]}"' in argv for argv in executed):
                raise Failure("VELLUMTIDE_SIGN_TIMESTAMP_URL did not reach osslsigncode as -ts")
            if os.path.exists(signing.record):
                check_password_pipe(signing.record)
            signing.check_nothing_left(work, "unsigned.exe", "signed.exe", "in-place.exe", "failing.exe")
            os.remove(target)

        # The option names the server as well, and wins over the environment.
        target = os.path.join(work, "failing.exe")
        shutil.copy2(unsigned, target)
        url = unreachable_url()
        overridden = unreachable_url() + "/overridden"
        code, output, executed, _ = signing.run(["--timestamp", url, pkcs12, target], timestamp_url=overridden)
        if code == 0 or not any(f'"-ts", "{url}"' in argv for argv in executed):
            raise Failure(f"--timestamp did not reach osslsigncode as -ts ({code}):\n{output}")
        if any(overridden in argv for argv in executed):
            raise Failure("osslsigncode was given the environment's timestamp server despite --timestamp")
        check_password_pipe(signing.record)
        signing.check_nothing_left(work, "unsigned.exe", "signed.exe", "in-place.exe", "failing.exe")
        check_no_file_holds(password, root, set())
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print(f"signed and verified {exe}: only the certificate table and the checksum differ")


if __name__ == "__main__":
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    try:
        main(*sys.argv[1:])
    except Failure as failure:
        sys.exit(f"FAILED: {failure}")
