"""The checks' report: one line per check as it is made, and at the end the names of those that failed."""

import sys


class Report:
    def __init__(self, out=sys.stdout):
        self.out = out
        self.failed = []

    def check(self, name, ok, detail=""):
        """Records one check; detail says what was found instead, and is printed only on failure."""
        line = ("ok   " if ok else "FAIL ") + name
        if not ok and detail:
            line += ": " + detail
        print(line, file=self.out)
        if not ok:
            self.failed.append(name)
        return ok

    def equal(self, name, actual, expected):
        return self.check(name, actual == expected, f"found {actual!r}, expected {expected!r}")

    def exit_code(self):
        if self.failed:
            print(f"{len(self.failed)} check(s) failed:", file=self.out)
            for name in self.failed:
                print("  " + name, file=self.out)
            return 1
        return 0
