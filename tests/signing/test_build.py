"""Builds a small stand-in of the windows build with cmake/signing.cmake, and checks the signing step of the build:
without a certificate the executable is byte for byte the one of a build without the module; with one, every link
leaves it signed, the password stays out of the build tree, and a build that cannot sign (no password, a wrong one, a
timestamp server that cannot be reached) or is killed while signing fails and leaves no executable at all, until a
build that can sign signs it and removes what the killed one left.

usage: test_build.py CMAKE GENERATOR MAKE_PROGRAM TOOLCHAIN_FILE SIGNING_MODULE OSSLSIGNCODE OPENSSL
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# Keeps the source tree free of a __pycache__ that each run of the tests would leave.
sys.dont_write_bytecode = True

import signing_support as support  # noqa: E402
from signing_support import Failure  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.join(HERE, "project")

# While the file stall exists, an osslsigncode still at work when the build is killed: it says which process it is,
# then waits. Otherwise the real one, so that the build after the kill runs with the configuration it was killed with:
# a changed launcher would relink by itself, and prove nothing about a missing executable.
STALLING_OSSLSIGNCODE = """#!/bin/sh
if [ -e "{stall}" ]; then
    echo $$ >"{started}.partial" && mv "{started}.partial" "{started}"
    exec sleep 600
fi
exec "{osslsigncode}" "$@"
"""


class Build:
    def __init__(self, directory, cmake, generator, make_program, toolchain, module, source):
        self.directory = directory
        self.cmake = cmake
        self.configure_arguments = [
            "-S", source, "-B", directory, "-G", generator, "--no-warn-unused-cli",
            f"-DCMAKE_MAKE_PROGRAM={make_program}", f"-DCMAKE_TOOLCHAIN_FILE={toolchain}",
            f"-DSIGNING_MODULE={module}", "-DCMAKE_BUILD_TYPE=MinSizeRel"]
        self.exe = os.path.join(directory, "VellumtideSetup.exe")

    def configure(self, env, *options):
        self._run([self.cmake, *self.configure_arguments, *options], env, "configure")

    def build(self, env, expect_success=True):
        result = subprocess.run([self.cmake, "--build", self.directory], env=env, capture_output=True, text=True)
        if expect_success and result.returncode != 0:
            raise Failure(f"the build in {self.directory} failed:\n{result.stdout}{result.stderr}")
        return result

    def build_killed_while_signing(self, env, started):
        """Starts a build and, once its signing has written its process id to started, kills the build and every
        process of the signing with SIGKILL, so that nothing gets to clean up."""
        process = subprocess.Popen([self.cmake, "--build", self.directory], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, start_new_session=True)
        # Ninja gives each command a process group of its own; make leaves it in the build's.
        groups = [process.pid]
        try:
            deadline = time.monotonic() + 120
            while not os.path.exists(started):
                if process.poll() is not None:
                    raise Failure(f"the build in {self.directory} ended ({process.returncode}) before it signed")
                if time.monotonic() > deadline:
                    raise Failure(f"the build in {self.directory} did not start signing")
                time.sleep(0.05)
            with open(started) as f:
                groups.append(os.getpgid(int(f.read())))
        finally:
            for group in groups:
                try:
                    os.killpg(group, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            process.wait()

    def signing_folders(self):
        """The hidden folders that a link and its signing use beside the executable."""
        prefix = "." + os.path.basename(self.exe) + ".signing."
        return sorted(name for name in os.listdir(self.directory) if name.startswith(prefix))

    def check_nothing_shipped(self, what):
        if os.path.lexists(self.exe):
            raise Failure(f"{what} left {self.exe} behind")

    def check_fails(self, env, what, says):
        """The build fails and says why, leaves no executable, and does the same when run again: the first run's
        leftovers must not make the second one find the executable up to date."""
        for attempt in ("", ", run again"):
            result = self.build(env, expect_success=False)
            output = result.stdout + result.stderr
            if result.returncode == 0:
                raise Failure(f"a build {what}{attempt} succeeded:\n{output}")
            if not re.search(says, output):
                raise Failure(f"a build {what}{attempt} failed without saying why:\n{output}")
            self.check_nothing_shipped(f"a build {what}{attempt}")

    def _run(self, command, env, what):
        result = subprocess.run(command, env=env, capture_output=True, text=True)
        if result.returncode != 0:
            raise Failure(f"{what} of {self.directory} failed:\n{result.stdout}{result.stderr}")

    def read(self):
        with open(self.exe, "rb") as f:
            return f.read()


def clean_environment():
    return {k: v for k, v in os.environ.items() if not k.startswith("VELLUMTIDE_SIGN_")}


def check_tree_free_of(directory, password):
    needle = support.traces(password).encode()
    for parent, _, names in os.walk(directory):
        for name in names:
            path = os.path.join(parent, name)
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    if needle in f.read():
                        raise Failure(f"the build file {path} holds the password")


def main(cmake, generator, make_program, toolchain, module, osslsigncode, openssl):
    if not os.access(osslsigncode, os.X_OK):
        raise Failure(f"osslsigncode not found ({osslsigncode}); tools/deps.sh installs it")
    root = tempfile.mkdtemp(prefix="vellumtide-signing-build.")
    try:
        os.chmod(root, 0o700)
        # A copy of the project, so that touching its source to force a relink leaves the tree alone.
        source = os.path.join(root, "project")
        shutil.copytree(PROJECT, source)

        def build(name):
            return Build(os.path.join(root, name), cmake, generator, make_program, toolchain, module, source)

        password = support.new_password()
        pkcs12, certificate = support.make_certificate(openssl, root, password)

        without_module = build("without-module")
        without_module.configure(clean_environment(), "-DWITH_SIGNING=OFF")
        without_module.build(clean_environment())
        unconfigured = build("unconfigured")
        # The password alone configures nothing: the certificate is what asks for a signature.
        unconfigured.configure(dict(clean_environment(), VELLUMTIDE_SIGN_PASSWORD=password))
        unconfigured.build(dict(clean_environment(), VELLUMTIDE_SIGN_PASSWORD=password))
        reference = without_module.read()
        if unconfigured.read() != reference:
            raise Failure("without a certificate the module changed the executable")
        if support.is_signed(reference):
            raise Failure("the build without the module is signed")

        # The certificate by environment, as a maker sets it, the password beside it in the same shell; CMake must
        # leave the password to the build's environment and never write it down.
        signed = build("signed")
        with_password = dict(clean_environment(), VELLUMTIDE_SIGN_PASSWORD=password)
        signed.configure(dict(with_password, VELLUMTIDE_SIGN_PKCS12=pkcs12))
        check_tree_free_of(signed.directory, password)
        signed.build(with_password)
        support.verify(osslsigncode, signed.exe, certificate)
        support.compare(reference, signed.read(), expect_resources=False)

        # A relink must sign again; with no change nothing is rebuilt and the signature stays.
        first = signed.read()
        result = signed.build(with_password)
        if signed.read() != first:
            raise Failure(f"a build with nothing to do changed the signed executable:\n{result.stdout}")
        os.utime(os.path.join(source, "main.c"))
        signed.build(with_password)
        support.verify(osslsigncode, signed.exe, certificate)
        support.compare(reference, signed.read(), expect_resources=False)

        # A new certificate in the same file signs again, though nothing else changed.
        renewed = os.path.join(root, "renewed")
        os.mkdir(renewed)
        new_pkcs12, certificate = support.make_certificate(openssl, renewed, password)
        shutil.copyfile(new_pkcs12, pkcs12)
        signed.build(with_password)
        support.verify(osslsigncode, signed.exe, certificate)

        # Without its password, or with a wrong one, a configured build fails and leaves no executable; the next
        # build with the right one signs.
        os.utime(os.path.join(source, "main.c"))
        signed.check_fails(clean_environment(), "with a certificate but no password", "VELLUMTIDE_SIGN_PASSWORD")
        signed.build(with_password)
        support.verify(osslsigncode, signed.exe, certificate)
        support.compare(reference, signed.read(), expect_resources=False)

        wrong_password = support.new_password()
        os.utime(os.path.join(source, "main.c"))
        signed.check_fails(dict(clean_environment(), VELLUMTIDE_SIGN_PASSWORD=wrong_password),
                           "with a wrong password", r"(?i)wrong password")
        signed.build(with_password)
        support.verify(osslsigncode, signed.exe, certificate)
        support.compare(reference, signed.read(), expect_resources=False)

        for directory in (unconfigured.directory, signed.directory):
            check_tree_free_of(directory, password)
            check_tree_free_of(directory, wrong_password)

        # The certificate by cache variable, with a timestamp server that cannot answer: the build must fail
        # rather than ship a signature without the timestamp that was asked for, or the file without a signature.
        # Without the server, the next build signs.
        cached = build("cached")
        cached.configure(clean_environment(), f"-DVELLUMTIDE_SIGN_PKCS12={pkcs12}",
                         "-DVELLUMTIDE_SIGN_TIMESTAMP_URL=http://127.0.0.1:1/timestamp")
        # The server's address in the failure shows that it reached the signing.
        cached.check_fails(with_password, "whose timestamp server cannot be reached", re.escape("127.0.0.1:1"))
        cached.configure(clean_environment(), "-DVELLUMTIDE_SIGN_TIMESTAMP_URL=")
        cached.build(with_password)
        support.verify(osslsigncode, cached.exe, certificate)
        support.compare(reference, cached.read(), expect_resources=False)
        check_tree_free_of(cached.directory, password)

        # A build killed while it signs, with no chance to clean up, leaves no executable, never the unsigned link;
        # the next build, which finds nothing changed but the executable missing, links and signs again, and removes
        # the folder that the killed one left with the unsigned link in it.
        started = os.path.join(root, "signing-started")
        stall = os.path.join(root, "stall")
        stalling = os.path.join(root, "osslsigncode-stalling")
        with open(stalling, "w") as f:
            f.write(STALLING_OSSLSIGNCODE.format(stall=stall, started=started, osslsigncode=osslsigncode))
        os.chmod(stalling, 0o755)
        killed = build("killed")
        killed.configure(clean_environment(), f"-DVELLUMTIDE_SIGN_PKCS12={pkcs12}",
                         f"-DVELLUMTIDE_OSSLSIGNCODE={stalling}")
        open(stall, "w").close()
        killed.build_killed_while_signing(with_password, started)
        killed.check_nothing_shipped("a build killed while signing")
        if not killed.signing_folders():
            raise Failure(f"a build killed while signing left no hidden signing folder in {killed.directory}: it "
                          f"was not killed while it signed")
        os.remove(stall)
        result = killed.build(with_password)
        if not os.path.exists(killed.exe):
            raise Failure(f"the build after a killed one did not link again:\n{result.stdout}")
        support.verify(osslsigncode, killed.exe, certificate)
        support.compare(reference, killed.read(), expect_resources=False)
        if leftover := killed.signing_folders():
            raise Failure(f"the build after a killed one left {leftover} in {killed.directory}")
        check_tree_free_of(killed.directory, password)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("the build signs every link with a certificate, leaves no executable when it cannot sign, and leaves the "
          "executable untouched without one")


if __name__ == "__main__":
    if len(sys.argv) != 8:
        sys.exit(__doc__)
    try:
        main(*sys.argv[1:])
    except Failure as failure:
        sys.exit(f"FAILED: {failure}")
