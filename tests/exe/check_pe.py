#!/usr/bin/python3
"""Checks the PE header and the imports of a built executable.

Usage: check_pe.py EXE [--forbid-imports DLL[,DLL...]]

The executable must be a PE32+ image for x86-64 of the graphical subsystem. With --forbid-imports, none of the
named DLLs may be imported when the executable is loaded, neither directly nor as a delay-load import: the
setup binds those libraries itself at first call, so that a missing function is an error it can report rather
than a process that does not start. Prints one line per check; exits 1 if any failed.
"""

import argparse
import sys

import pefile

# Run from the source tree: leave no bytecode cache beside the scripts.
sys.dont_write_bytecode = True

from report import Report

PE32_PLUS = 0x20B
MACHINE_X86_64 = 0x8664
SUBSYSTEM_WINDOWS_GUI = 2


def imported_dlls(pe):
    names = []
    for attribute in ("DIRECTORY_ENTRY_IMPORT", "DIRECTORY_ENTRY_DELAY_IMPORT"):
        for entry in getattr(pe, attribute, []):
            names.append(entry.dll.decode("ascii", "replace"))
    return names


def run_checks(report, exe_data, forbidden):
    try:
        pe = pefile.PE(data=exe_data)
    except pefile.PEFormatError as error:
        report.check("a PE file", False, str(error))
        return
    report.check("PE32+ (optional header magic 0x20B)", pe.OPTIONAL_HEADER.Magic == PE32_PLUS,
                 f"magic {pe.OPTIONAL_HEADER.Magic:#x}")
    report.check("machine x86-64 (0x8664)", pe.FILE_HEADER.Machine == MACHINE_X86_64,
                 f"machine {pe.FILE_HEADER.Machine:#x}")
    report.check("graphical subsystem (2)", pe.OPTIONAL_HEADER.Subsystem == SUBSYSTEM_WINDOWS_GUI,
                 f"subsystem {pe.OPTIONAL_HEADER.Subsystem}")
    dlls = imported_dlls(pe)
    print(f"     imports: {', '.join(dlls) or 'none'}", file=report.out)
    if forbidden:
        # DLL names compare without regard to case, as the loader compares them.
        found = sorted({d for d in dlls if d.lower() in {f.lower() for f in forbidden}})
        report.check(f"imports none of {', '.join(forbidden)}", not found, f"imports {', '.join(found)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("exe")
    parser.add_argument("--forbid-imports", default="", metavar="DLL[,DLL...]",
                        help="DLLs that the executable must not import, e.g. comctl32.dll,user32.dll,shell32.dll")
    args = parser.parse_args()
    forbidden = [name.strip() for name in args.forbid_imports.split(",") if name.strip()]
    print(f"checking {args.exe}")
    with open(args.exe, "rb") as f:
        data = f.read()
    report = Report()
    run_checks(report, data, forbidden)
    return report.exit_code()


if __name__ == "__main__":
    sys.exit(main())
