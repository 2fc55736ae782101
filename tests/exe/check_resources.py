#!/usr/bin/python3
"""Checks the resources of a built executable against what VellumtideSetup.exe must carry.

Usage: check_resources.py EXE [--revision REV] [--manifest FILE] [--icons DIR]

Reads the PE file from outside (Debian's python3-pefile) and compares every resource: the manifest with the
committed one, byte for byte, and its structure; the icon group's header and entries byte for byte, and each
image with the committed PNG; every field and string of the version block, in order; and that nothing else is
there. ProductVersion must be "1.0.13+" followed by REV, which by default is read from git the way the build
reads it (cmake/revision.cmake). Prints one line per check; exits 1 if any failed.
"""

import argparse
import os
import struct
import subprocess
import sys
import xml.dom
import xml.dom.minidom
import zlib

import pefile

# Run from the source tree: leave no bytecode cache beside the scripts.
sys.dont_write_bytecode = True

from report import Report

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
TYPE_NAMES = {RT_ICON: "RT_ICON", RT_GROUP_ICON: "RT_GROUP_ICON", RT_VERSION: "RT_VERSION",
              RT_MANIFEST: "RT_MANIFEST"}
ICON_GROUP_ID = 32512
# Entry i of the icon group is RT_ICON i + 1, of this width and height.
ICON_SIZES = (256, 48, 32, 16)

EXPECTED_RESOURCES = sorted(
    [(RT_MANIFEST, 1), (RT_GROUP_ICON, ICON_GROUP_ID), (RT_VERSION, 1)]
    + [(RT_ICON, n) for n in range(1, len(ICON_SIZES) + 1)])

VERSION = "1.0.13.0"
VERSION_MS, VERSION_LS = 0x00010000, 0x000D0000

# VS_FIXEDFILEINFO, all thirteen fields in the order they are stored.
FIXED_FILE_INFO = [
    ("dwSignature", 0xFEEF04BD),
    ("dwStrucVersion", 0x00010000),
    ("dwFileVersionMS", VERSION_MS),
    ("dwFileVersionLS", VERSION_LS),
    ("dwProductVersionMS", VERSION_MS),
    ("dwProductVersionLS", VERSION_LS),
    ("dwFileFlagsMask", 0x3F),
    ("dwFileFlags", 0),
    ("dwFileOS", 0x4),
    ("dwFileType", 0x1),
    ("dwFileSubtype", 0),
    ("dwFileDateMS", 0),
    ("dwFileDateLS", 0),
]


def expected_strings(revision):
    return [
        ("CompanyName", "Quorvane"),
        ("FileDescription", "Vellumtide Setup"),
        ("FileVersion", VERSION),
        ("InternalName", "VellumtideSetup.dll"),
        ("LegalCopyright", " "),
        ("OriginalFilename", "VellumtideSetup.dll"),
        ("ProductName", "Vellumtide"),
        ("ProductVersion", "1.0.13+" + revision),
        ("Assembly Version", VERSION),
    ]


# --- the source revision, found as cmake/revision.cmake finds it ---------------------------------------------

def git(*args):
    try:
        result = subprocess.run(["git", "-C", ROOT, "--no-optional-locks", *args], capture_output=True, text=True)
    except FileNotFoundError:  # no git: the build names the revision "unknown" then, and so does this
        return None
    return result.stdout.strip() if result.returncode == 0 else None


def revision_from_git():
    top = git("rev-parse", "--show-toplevel")
    if top is None or os.path.realpath(top) != os.path.realpath(ROOT):
        return "unknown"
    head = git("rev-parse", "--verify", "--quiet", "HEAD^{commit}")
    if not head:
        return "unknown"
    changes = git("status", "--porcelain", "--untracked-files=no")
    if changes is None:
        return "unknown"
    return head + (".dirty" if changes else "")


# --- the resource directory ------------------------------------------------------------------------------------

def read_resources(pe):
    """Every resource as (type, id, language, data); an entry named by a string has that string instead."""
    found = []
    directory = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    if directory is None:
        return found

    def key(entry):
        return entry.id if entry.name is None else str(entry.name)

    for type_entry in directory.entries:
        for id_entry in type_entry.directory.entries:
            for lang_entry in id_entry.directory.entries:
                data = pe.get_data(lang_entry.data.struct.OffsetToData, lang_entry.data.struct.Size)
                found.append((key(type_entry), key(id_entry), key(lang_entry), data))
    return found


def check_inventory(report, resources):
    named = [r[:3] for r in resources if not all(isinstance(k, int) for k in r[:3])]
    report.check("inventory: every type, identifier and language is an integer", not named, f"named: {named}")
    not_neutral = [r[:3] for r in resources if r[2] != 0]
    report.check("inventory: every resource is under the neutral language 0", not not_neutral,
                 f"other languages: {not_neutral}")
    present = sorted((r[0], r[1]) for r in resources if isinstance(r[0], int) and isinstance(r[1], int))
    report.check("inventory: exactly the manifest, RT_ICON 1-4, icon group 32512 and the version block, once each",
                 present == EXPECTED_RESOURCES and len(resources) == len(EXPECTED_RESOURCES),
                 f"found {[(TYPE_NAMES.get(t, t), i) for t, i, *_ in resources]}")


# --- the manifest ------------------------------------------------------------------------------------------------

ASM_V1 = "urn:schemas-microsoft-com:asm.v1"
ASM_V2 = "urn:schemas-microsoft-com:asm.v2"
ASM_V3 = "urn:schemas-microsoft-com:asm.v3"
COMPATIBILITY = "urn:schemas-microsoft-com:compatibility.v1"
SETTINGS_2005 = "http://schemas.microsoft.com/SMI/2005/WindowsSettings"
SETTINGS_2016 = "http://schemas.microsoft.com/SMI/2016/WindowsSettings"

# Document order: depth, name, namespace, namespace declared on this element (None: inherited), attributes, text.
MANIFEST_ELEMENTS = [
    (0, "assembly", ASM_V1, ASM_V1, {"manifestVersion": "1.0"}, ""),
    (1, "assemblyIdentity", ASM_V1, None, {"version": "1.0.0.0", "name": "Vellumtide.Setup"}, ""),
    (1, "trustInfo", ASM_V2, ASM_V2, {}, ""),
    (2, "security", ASM_V2, None, {}, ""),
    (3, "requestedPrivileges", ASM_V3, ASM_V3, {}, ""),
    (4, "requestedExecutionLevel", ASM_V3, None, {"level": "asInvoker", "uiAccess": "false"}, ""),
    (1, "compatibility", COMPATIBILITY, COMPATIBILITY, {}, ""),
    (2, "application", COMPATIBILITY, None, {}, ""),
    (3, "supportedOS", COMPATIBILITY, None, {"Id": "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}, ""),
    (1, "application", ASM_V3, ASM_V3, {}, ""),
    (2, "windowsSettings", ASM_V3, None, {}, ""),
    (3, "dpiAware", SETTINGS_2005, SETTINGS_2005, {}, "true/pm"),
    (3, "dpiAwareness", SETTINGS_2016, SETTINGS_2016, {}, "PerMonitorV2"),
    (1, "dependency", ASM_V1, None, {}, ""),
    (2, "dependentAssembly", ASM_V1, None, {}, ""),
    (3, "assemblyIdentity", ASM_V1, None,
     {"type": "win32", "name": "Microsoft.Windows.Common-Controls", "version": "6.0.0.0",
      "processorArchitecture": "*", "publicKeyToken": "6595b64144ccf1df", "language": "*"}, ""),
]

# The elements whose settings a comment explains, and words that comment must use to be that explanation.
MANIFEST_REASONS = [
    ("requestedExecutionLevel", ["Setup", "administrator"]),
    ("supportedOS", ["Windows 10", "Windows 11"]),
    ("dpiAware", ["DPI", "dpiAwareness"]),
    ("dependency", ["TaskDialogIndirect", "6"]),
]


def walk_elements(node, depth=0):
    for child in node.childNodes:
        if child.nodeType == child.ELEMENT_NODE:
            yield depth, child
            yield from walk_elements(child, depth + 1)


def element_summary(depth, element):
    attributes = {}
    declared = None
    for name, value in element.attributes.items():
        if name == "xmlns":
            declared = value
        else:
            attributes[name] = value
    text = "".join(c.data for c in element.childNodes if c.nodeType == c.TEXT_NODE).strip()
    return depth, element.localName, element.namespaceURI, declared, attributes, text


def check_indentation(text):
    """Each element's tags start on their own line, two blanks deeper than the parent's."""
    depth = 0
    for number, line in enumerate(text.split("\r\n"), 1):
        body = line.lstrip(" ")
        if not body.startswith("<") or body.startswith(("<?", "<!--")):
            continue
        if body.startswith("</"):
            depth -= 1
        if len(line) - len(body) != 2 * depth:
            return f"line {number} is indented {len(line) - len(body)}, expected {2 * depth}"
        if not body.startswith("</") and not body.endswith("/>") and "</" not in body:
            depth += 1
    return None


def check_manifest(report, data, committed_path):
    with open(committed_path, "rb") as f:
        committed = f.read()
    report.check(f"manifest: equals {os.path.relpath(committed_path, ROOT)} byte for byte", data == committed,
                 f"{len(data)} bytes embedded, {len(committed)} committed")

    report.check("manifest: no byte-order mark", not data.startswith(b"\xef\xbb\xbf"))
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        report.check("manifest: UTF-8", False, str(error))
        return
    report.check("manifest: begins with the XML 1.0 declaration, encoding utf-8",
                 text.startswith('<?xml version="1.0" encoding="utf-8"?>\r\n'), repr(text[:60]))
    lone = text.replace("\r\n", "")
    report.check("manifest: every line ends in CR LF, the last one too",
                 "\r" not in lone and "\n" not in lone and text.endswith("\r\n"))
    report.check("manifest: no namespace prefixes", "xmlns:" not in text)
    indentation = check_indentation(text)
    report.check("manifest: each element indented under its parent", indentation is None, indentation)

    try:
        document = xml.dom.minidom.parseString(data)
    except Exception as error:  # expat raises its own error types
        report.check("manifest: well-formed XML", False, str(error))
        return
    found = [element_summary(depth, e) for depth, e in walk_elements(document)]
    for index, expected in enumerate(MANIFEST_ELEMENTS):
        actual = found[index] if index < len(found) else None
        report.equal(f"manifest: element {index + 1}, {'. ' * expected[0]}{expected[1]}", actual, expected)
    report.check("manifest: no further elements", len(found) == len(MANIFEST_ELEMENTS),
                 f"{len(found)} elements")

    elements = [e for _, e in walk_elements(document)]
    comments = []

    def collect(node):
        for child in node.childNodes:
            if child.nodeType == child.COMMENT_NODE:
                comments.append(child)
            collect(child)

    collect(document)
    for name, words in MANIFEST_REASONS:
        element = next((e for e in elements if e.localName == name), None)
        before = element.previousSibling if element is not None else None
        while before is not None and before.nodeType == before.TEXT_NODE and not before.data.strip():
            before = before.previousSibling
        ok = before is not None and before.nodeType == before.COMMENT_NODE and all(w in before.data for w in words)
        report.check(f"manifest: the comment just before {name} gives its reason", ok,
                     "no such comment" if not ok else "")
    report.check("manifest: no comment but the reasons", len(comments) == len(MANIFEST_REASONS),
                 f"{len(comments)} comments")


# --- the icon ----------------------------------------------------------------------------------------------------

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


class PngError(Exception):
    pass


def png_chunks(data):
    if not data.startswith(PNG_SIGNATURE):
        raise PngError("no PNG signature")
    at = len(PNG_SIGNATURE)
    while at < len(data):
        if at + 12 > len(data):
            raise PngError("cut short")
        (length,) = struct.unpack(">I", data[at:at + 4])
        kind = data[at + 4:at + 8]
        body = data[at + 8:at + 8 + length]
        (crc,) = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        if len(body) != length or zlib.crc32(kind + body) != crc:
            raise PngError(f"chunk {kind!r} is damaged")
        yield kind, body
        at += 12 + length


def png_info(data):
    """The PNG's header fields and the alpha of its four corner pixels; raises PngError if it is not sound."""
    chunks = list(png_chunks(data))
    if not chunks or chunks[0][0] != b"IHDR" or len(chunks[0][1]) != 13:
        raise PngError("IHDR is not the first chunk")
    if chunks[-1][0] != b"IEND":
        raise PngError("IEND is not the last chunk")
    width, height, depth, colour, compression, filtering, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
    info = {"width": width, "height": height, "bit depth": depth, "colour type": colour,
            "compression": compression, "filter": filtering, "interlace": interlace}
    if (depth, colour, interlace) != (8, 6, 0):
        return info, None  # only 8-bit RGBA without interlacing is decoded; the caller reports the fields
    raw = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
    stride = width * 4
    if len(raw) != height * (stride + 1):
        raise PngError("image data has the wrong length")
    rows = []
    previous = bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        row = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            left = row[x - 4] if x >= 4 else 0
            up = previous[x]
            up_left = previous[x - 4] if x >= 4 else 0
            if kind == 0:
                predictor = 0
            elif kind == 1:
                predictor = left
            elif kind == 2:
                predictor = up
            elif kind == 3:
                predictor = (left + up) // 2
            elif kind == 4:
                p = left + up - up_left
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - up_left)
                predictor = left if pa <= pb and pa <= pc else up if pb <= pc else up_left
            else:
                raise PngError(f"row {y} has the unknown filter {kind}")
            row[x] = (row[x] + predictor) & 0xFF
        rows.append(row)
        previous = row
    corners = [rows[0][3], rows[0][stride - 1], rows[-1][3], rows[-1][stride - 1]]
    return info, corners


def check_image(report, number, size, data, committed_path):
    label = f"icon image {number} ({size}x{size})"
    try:
        info, corners = png_info(data)
    except (PngError, zlib.error) as error:
        report.check(f"{label}: a sound PNG file", False, str(error))
        return
    report.equal(f"{label}: PNG header", info,
                 {"width": size, "height": size, "bit depth": 8, "colour type": 6, "compression": 0, "filter": 0,
                  "interlace": 0})
    if corners is not None:
        report.check(f"{label}: transparent corners", corners == [0, 0, 0, 0], f"corner alpha {corners}")
    with open(committed_path, "rb") as f:
        committed = f.read()
    report.check(f"{label}: equals {os.path.relpath(committed_path, ROOT)}", data == committed,
                 f"{len(data)} bytes embedded, {len(committed)} committed")


def check_icon(report, group, images, icon_dir):
    count = len(ICON_SIZES)
    report.equal("icon group: header (reserved 0, type 1, count 4)", group[:6], struct.pack("<HHH", 0, 1, count))
    report.equal("icon group: length", len(group), 6 + 14 * count)
    for index, size in enumerate(ICON_SIZES):
        number = index + 1
        image = images.get(number)
        expected = struct.pack("<BBBBHHIH", size % 256, size % 256, 0, 0, 1, 32,
                               len(image) if image is not None else 0, number)
        report.equal(f"icon group: entry {number} ({size}x{size}, 32 bits, RT_ICON {number})",
                     group[6 + 14 * index:6 + 14 * number], expected)
        if image is not None:
            check_image(report, number, size, image, os.path.join(icon_dir, f"vellumtide-{size}.png"))


# --- the version block -------------------------------------------------------------------------------------------

class VersionNode:
    def __init__(self, data, offset):
        if offset + 6 > len(data):
            raise ValueError(f"block at {offset} is cut short")
        self.offset = offset
        self.length, self.value_length, self.type = struct.unpack_from("<HHH", data, offset)
        end = offset + self.length
        if self.length < 6 or end > len(data):
            raise ValueError(f"block at {offset} claims {self.length} bytes")
        at = offset + 6
        terminator = at
        while terminator + 1 < end and data[terminator:terminator + 2] != b"\0\0":
            terminator += 2
        self.key = data[at:terminator].decode("utf-16-le")
        at = align(terminator + 2)
        # A text value's length counts UTF-16 units, a binary value's counts bytes.
        size = self.value_length * 2 if self.type == 1 else self.value_length
        self.value = data[at:at + size]
        if at + size > end:
            raise ValueError(f"value of {self.key!r} runs past its block")
        at = align(at + size)
        self.children = []
        while at < end:
            child = VersionNode(data, at)
            self.children.append(child)
            at = align(child.offset + child.length)

    def keys(self):
        return [c.key for c in self.children]


def align(offset):
    return (offset + 3) & ~3


def check_version(report, data, revision):
    try:
        root = VersionNode(data, 0)
    except (ValueError, UnicodeDecodeError) as error:
        report.check("version: a sound VS_VERSIONINFO block", False, str(error))
        return
    padding = data[root.length:]
    report.check("version: the block fills the resource", len(padding) < 4 and not padding.strip(b"\0"),
                 f"{len(padding)} bytes after the block")
    report.equal("version: key, value length and type of VS_VERSION_INFO",
                 (root.key, root.value_length, root.type), ("VS_VERSION_INFO", 52, 0))
    if len(root.value) == 52:
        fields = struct.unpack("<13I", root.value)
        for (name, expected), actual in zip(FIXED_FILE_INFO, fields):
            report.check(f"version: {name} = {expected:#010x}", actual == expected, f"found {actual:#010x}")
    report.equal("version: children, in order", root.keys(), ["VarFileInfo", "StringFileInfo"])

    var = next((c for c in root.children if c.key == "VarFileInfo"), None)
    if var is not None:
        report.equal("version: VarFileInfo is a text block without value", (var.type, var.value_length), (1, 0))
        report.equal("version: VarFileInfo holds one binary Translation of 4 bytes",
                     [(c.key, c.type, c.value_length) for c in var.children], [("Translation", 0, 4)])
        if var.children:
            report.equal("version: Translation is language 0x0000, code page 0x04B0", var.children[0].value,
                         struct.pack("<HH", 0x0000, 0x04B0))

    strings = next((c for c in root.children if c.key == "StringFileInfo"), None)
    if strings is not None:
        report.equal("version: StringFileInfo is a text block without value", (strings.type, strings.value_length),
                     (1, 0))
        report.equal("version: StringFileInfo holds one table 000004b0", strings.keys(), ["000004b0"])
        table = strings.children[0] if strings.children else None
        if table is not None:
            report.equal("version: the table is a text block without value", (table.type, table.value_length), (1, 0))
            expected = expected_strings(revision)
            report.equal("version: string keys, in order", table.keys(), [k for k, _ in expected])
            for key, value in expected:
                node = next((c for c in table.children if c.key == key), None)
                if node is None:
                    continue
                encoded = (value + "\0").encode("utf-16-le")
                report.check(f"version: {key} = {value!r}",
                             (node.type, node.value_length, node.value) == (1, len(value) + 1, encoded),
                             f"found {node.value.decode('utf-16-le', 'replace')!r}, type {node.type}, "
                             f"{node.value_length} units")


# --- all of it ---------------------------------------------------------------------------------------------------

def run_checks(report, exe_data, revision, manifest_path, icon_dir):
    try:
        pe = pefile.PE(data=exe_data, fast_load=False)
    except pefile.PEFormatError as error:
        report.check("a PE file", False, str(error))
        return
    resources = read_resources(pe)
    check_inventory(report, resources)

    def find(kind, ident):
        return next((r[3] for r in resources if r[0] == kind and r[1] == ident), None)

    manifest = find(RT_MANIFEST, 1)
    if report.check("RT_MANIFEST 1 is present", manifest is not None):
        check_manifest(report, manifest, manifest_path)
    group = find(RT_GROUP_ICON, ICON_GROUP_ID)
    if report.check("RT_GROUP_ICON 32512 is present", group is not None):
        images = {n: find(RT_ICON, n) for n in range(1, len(ICON_SIZES) + 1)}
        check_icon(report, group, {n: d for n, d in images.items() if d is not None}, icon_dir)
    version = find(RT_VERSION, 1)
    if report.check("RT_VERSION 1 is present", version is not None):
        check_version(report, version, revision)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("exe")
    parser.add_argument("--revision", help="what ProductVersion must carry after the '+' (default: from git)")
    parser.add_argument("--manifest", default=os.path.join(ROOT, "resources", "VellumtideSetup.manifest"))
    parser.add_argument("--icons", default=os.path.join(ROOT, "resources", "icon"),
                        help="the folder of the committed PNG images")
    args = parser.parse_args()
    revision = args.revision if args.revision is not None else revision_from_git()
    print(f"checking {args.exe}, revision {revision}")
    with open(args.exe, "rb") as f:
        data = f.read()
    report = Report()
    run_checks(report, data, revision, args.manifest, args.icons)
    return report.exit_code()


if __name__ == "__main__":
    sys.exit(main())
