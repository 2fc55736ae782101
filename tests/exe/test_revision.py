#!/usr/bin/python3
"""Tests cmake/revision.cmake, which names the revision in the product version, on throw-away git trees.

Usage: test_revision.py CMAKE REVISION_CMAKE
"""

import os
import subprocess
import sys
import tempfile
import unittest

CMAKE = None
SCRIPT = None


def git_env():
    # A test run from inside a git hook or another work tree must not reach that repository.
    env = {k: v for k, v in os.environ.items() if not k.startswith("GIT_")}
    env.update(GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.invalid", GIT_COMMITTER_NAME="t",
               GIT_COMMITTER_EMAIL="t@example.invalid", GIT_CONFIG_NOSYSTEM="1", HOME=tempfile.gettempdir())
    return env


def git(tree, *args):
    result = subprocess.run(["git", "-C", tree, *args], env=git_env(), check=True, capture_output=True, text=True)
    return result.stdout.strip()


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def run_script(source, output, *extra):
    subprocess.run([CMAKE, f"-DSOURCE_DIR={source}", f"-DOUTPUT={output}", *extra, "-P", SCRIPT],
                   env=git_env(), check=True, capture_output=True)
    with open(output) as f:
        text = f.read()
    prefix = '#define VELLUMTIDE_REVISION "'
    line = next(line for line in text.splitlines() if line.startswith(prefix))
    return line[len(prefix):-1]


# --- the states a tree can be in -------------------------------------------------------------------------------

def no_git(tree):
    write(os.path.join(tree, "a.txt"), "a\n")
    return "unknown"


def no_commit(tree):
    git(tree, "init", "-q")
    write(os.path.join(tree, "a.txt"), "a\n")
    return "unknown"


def committed(tree):
    git(tree, "init", "-q")
    write(os.path.join(tree, "a.txt"), "a\n")
    git(tree, "add", "a.txt")
    git(tree, "commit", "-q", "-m", "a")
    return git(tree, "rev-parse", "HEAD")


def modified(tree):
    head = committed(tree)
    write(os.path.join(tree, "a.txt"), "b\n")
    return head + ".dirty"


def staged(tree):
    head = committed(tree)
    write(os.path.join(tree, "b.txt"), "b\n")
    git(tree, "add", "b.txt")
    return head + ".dirty"


def deleted(tree):
    head = committed(tree)
    os.remove(os.path.join(tree, "a.txt"))
    return head + ".dirty"


def untracked_only(tree):
    head = committed(tree)
    write(os.path.join(tree, "build", "out.txt"), "x\n")
    return head


def detached(tree):
    head = committed(tree)
    write(os.path.join(tree, "a.txt"), "second\n")
    git(tree, "commit", "-q", "-am", "second")
    git(tree, "checkout", "-q", head)
    return head


CASES = [
    ("not a git tree", no_git),
    ("a repository without commits", no_commit),
    ("a clean commit", committed),
    ("a tracked file changed", modified),
    ("a change staged", staged),
    ("a tracked file deleted", deleted),
    ("only untracked files", untracked_only),
    ("a detached HEAD", detached),
]


class Revision(unittest.TestCase):
    def test_each_state_of_the_tree(self):
        for name, make in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as tree:
                expected = make(tree)
                self.assertEqual(run_script(tree, os.path.join(tree, "out", "revision.h")), expected)

    def test_a_subfolder_of_another_work_tree_has_no_revision(self):
        with tempfile.TemporaryDirectory() as tree:
            committed(tree)
            source = os.path.join(tree, "unpacked")
            write(os.path.join(source, "a.txt"), "a\n")
            self.assertEqual(run_script(source, os.path.join(tree, "revision.h")), "unknown")

    def test_without_git_the_revision_is_unknown(self):
        with tempfile.TemporaryDirectory() as tree:
            committed(tree)
            output = os.path.join(tree, "revision.h")
            self.assertEqual(run_script(tree, output, "-DVELLUMTIDE_GIT=/nonexistent/git"), "unknown")

    def test_the_header_is_rewritten_only_when_the_revision_changes(self):
        with tempfile.TemporaryDirectory() as tree:
            first = committed(tree)
            output = os.path.join(tempfile.mkdtemp(dir=tree), "revision.h")
            self.assertEqual(run_script(tree, output), first)
            os.utime(output, (1_000_000_000, 1_000_000_000))
            self.assertEqual(run_script(tree, output), first)
            self.assertEqual(os.stat(output).st_mtime, 1_000_000_000, "an unchanged revision rewrote the header")

            write(os.path.join(tree, "a.txt"), "next\n")
            git(tree, "commit", "-q", "-am", "next")
            second = git(tree, "rev-parse", "HEAD")
            self.assertEqual(run_script(tree, output), second)
            self.assertNotEqual(os.stat(output).st_mtime, 1_000_000_000, "a new commit left the header alone")

    def test_the_header_is_a_string_literal_the_resource_compiler_can_join(self):
        with tempfile.TemporaryDirectory() as tree:
            head = committed(tree)
            output = os.path.join(tree, "revision.h")
            run_script(tree, output)
            with open(output) as f:
                self.assertIn(f'#define VELLUMTIDE_REVISION "{head}"\n', f.read())


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__.strip())
    CMAKE, SCRIPT = sys.argv[1], sys.argv[2]
    del sys.argv[1:3]
    unittest.main(verbosity=2)
