#!/usr/bin/python3
"""Shows that the executable checks catch faults.

Usage: test_checks.py EXE

EXE must pass check_resources.py and check_pe.py. Each case damages a copy of it (or of a committed file the
checks compare with) in one place and expects exactly the checks that guard that place to fail: a check that
never fails, or one that fails for the wrong reason, shows up here.
"""

import io
import os
import shutil
import struct
import sys
import tempfile
import unittest
import zlib

import pefile

# Run from the source tree: leave no bytecode cache beside the scripts.
sys.dont_write_bytecode = True

import check_pe
import check_resources as cr
from report import Report

EXE_PATH = None  # from the command line
MANIFEST = os.path.join(cr.ROOT, "resources", "VellumtideSetup.manifest")
ICONS = os.path.join(cr.ROOT, "resources", "icon")


def locate(data):
    """(type, id) -> file offsets of the resource's data, its size, and its type, id and language entries."""
    pe = pefile.PE(data=bytes(data))
    found = {}
    for type_entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for id_entry in type_entry.directory.entries:
            for lang_entry in id_entry.directory.entries:
                found[(type_entry.id, id_entry.id)] = {
                    "data": pe.get_offset_from_rva(lang_entry.data.struct.OffsetToData),
                    "size": lang_entry.data.struct.Size,
                    "type entry": type_entry.struct.get_file_offset(),
                    "id entry": id_entry.struct.get_file_offset(),
                    "language entry": lang_entry.struct.get_file_offset(),
                }
    return found


def built_revision(data):
    """The revision the executable was built with, so that these cases do not depend on the state of git."""
    where = locate(data)[(cr.RT_VERSION, 1)]
    root = cr.VersionNode(bytes(data[where["data"]:where["data"] + where["size"]]), 0)
    table = root.children[1].children[0]
    node = next(c for c in table.children if c.key == "ProductVersion")
    return node.value.decode("utf-16-le").rstrip("\0").split("+", 1)[1]


def failures(run):
    report = Report(out=io.StringIO())
    run(report)
    return report.failed


def matches(failed, expected):
    """Every failed check is one of the expected, and every expected one failed (names match by prefix)."""
    return (all(any(f.startswith(e) for e in expected) for f in failed)
            and all(any(f.startswith(e) for f in failed) for e in expected))


# --- ways to damage a copy of the executable ----------------------------------------------------------------

def in_resource(kind, ident, old, new):
    def mutate(data):
        where = locate(data)[(kind, ident)]
        start, end = where["data"], where["data"] + where["size"]
        at = bytes(data[start:end]).find(old)
        assert at >= 0 and len(old) == len(new), (old, new)
        data[start + at:start + at + len(old)] = new
    return mutate


def in_version_text(old, new):
    return in_resource(cr.RT_VERSION, 1, old.encode("utf-16-le"), new.encode("utf-16-le"))


def fixed_field(index, value):
    def mutate(data):
        where = locate(data)[(cr.RT_VERSION, 1)]
        at = bytes(data[where["data"]:]).find(struct.pack("<I", 0xFEEF04BD)) + where["data"]
        data[at + 4 * index:at + 4 * index + 4] = struct.pack("<I", value)
    return mutate


def version_node(data, key):
    """The file offset of the version block and its node with this key, found by walking the block."""
    start = locate(data)[(cr.RT_VERSION, 1)]["data"]
    nodes = [cr.VersionNode(bytes(data[start:]), 0)]
    while nodes:
        node = nodes.pop()
        if node.key == key:
            return start, node
        nodes.extend(node.children)
    raise KeyError(key)


def string_value(key, new):
    """Overwrites the text of one string of the version block with another of the same length."""
    def mutate(data):
        start, node = version_node(data, key)
        at = start + cr.align(node.offset + 6 + 2 * (len(key) + 1))
        encoded = (new + "\0").encode("utf-16-le")
        assert len(encoded) == len(node.value), (key, new)
        data[at:at + len(encoded)] = encoded
    return mutate


def string_value_length(key, delta):
    def mutate(data):
        start, node = version_node(data, key)
        struct.pack_into("<H", data, start + node.offset + 2, node.value_length + delta)
    return mutate


def version_length(delta):
    def mutate(data):
        at = locate(data)[(cr.RT_VERSION, 1)]["data"]
        (length,) = struct.unpack_from("<H", data, at)
        struct.pack_into("<H", data, at, length + delta)
    return mutate


def group_field(entry, offset, fmt, value):
    """A field of the icon group: entry 0 is the header, entries 1 to 4 the images."""
    def mutate(data):
        at = locate(data)[(cr.RT_GROUP_ICON, cr.ICON_GROUP_ID)]["data"]
        at += offset if entry == 0 else 6 + 14 * (entry - 1) + offset
        struct.pack_into(fmt, data, at, value)
    return mutate


def png_header(ident, offset, value):
    """A byte of an image's IHDR, with the chunk's CRC made right again so that only the field is wrong."""
    def mutate(data):
        at = locate(data)[(cr.RT_ICON, ident)]["data"]
        data[at + 16 + offset] = value
        struct.pack_into(">I", data, at + 29, zlib.crc32(bytes(data[at + 12:at + 29])))
    return mutate


def png_byte(ident, offset):
    def mutate(data):
        at = locate(data)[(cr.RT_ICON, ident)]["data"] + offset
        data[at] ^= 0x01
    return mutate


def entry_id(kind, ident, level, value):
    """Renumbers a resource's type, id or language in the resource directory."""
    def mutate(data):
        at = locate(data)[(kind, ident)][level]
        struct.pack_into("<H", data, at, value)
    return mutate


RESOURCE_CASES = [
    # name, damage, the checks that must fail
    ("manifest: one letter changed", in_resource(cr.RT_MANIFEST, 1, b"asInvoker", b"asInvokeR"),
     ["manifest: equals", "manifest: element 6,"]),
    ("manifest: CR LF turned into blank LF", in_resource(cr.RT_MANIFEST, 1, b"?>\r\n", b"?> \n"),
     ["manifest: equals", "manifest: begins with", "manifest: every line ends in CR LF",
      "manifest: each element indented"]),
    ("manifest: moved to identifier 2", entry_id(cr.RT_MANIFEST, 1, "id entry", 2),
     ["inventory: exactly", "RT_MANIFEST 1 is present"]),
    ("manifest: under language 0x409", entry_id(cr.RT_MANIFEST, 1, "language entry", 0x409),
     ["inventory: every resource is under the neutral language"]),

    ("icon group: count 3", group_field(0, 4, "<H", 3), ["icon group: header"]),
    ("icon group: type 2 (cursor)", group_field(0, 2, "<H", 2), ["icon group: header"]),
    ("icon group: entry 1 width 255", group_field(1, 0, "<B", 255), ["icon group: entry 1"]),
    ("icon group: entry 2 height 32", group_field(2, 1, "<B", 32), ["icon group: entry 2"]),
    ("icon group: entry 2 colour count 16", group_field(2, 2, "<B", 16), ["icon group: entry 2"]),
    ("icon group: entry 3 two planes", group_field(3, 4, "<H", 2), ["icon group: entry 3"]),
    ("icon group: entry 4 at 24 bits", group_field(4, 6, "<H", 24), ["icon group: entry 4"]),
    ("icon group: entry 3 size one short", group_field(3, 8, "<I", 1255), ["icon group: entry 3"]),
    ("icon group: entry 1 names RT_ICON 2", group_field(1, 12, "<H", 2), ["icon group: entry 1"]),
    ("icon group: moved to identifier 32513", entry_id(cr.RT_GROUP_ICON, cr.ICON_GROUP_ID, "id entry", 32513),
     ["inventory: exactly", "RT_GROUP_ICON 32512 is present"]),
    ("icon image 4: renumbered 5", entry_id(cr.RT_ICON, 4, "id entry", 5),
     ["inventory: exactly", "icon group: entry 4"]),

    ("icon image 4: colour type 2 (RGB)", png_header(4, 9, 2),
     ["icon image 4 (16x16): PNG header", "icon image 4 (16x16): equals"]),
    ("icon image 3: 16 bits per channel", png_header(3, 8, 16),
     ["icon image 3 (32x32): PNG header", "icon image 3 (32x32): equals"]),
    ("icon image 2: interlaced", png_header(2, 12, 1),
     ["icon image 2 (48x48): PNG header", "icon image 2 (48x48): equals"]),
    ("icon image 1: a damaged chunk", png_byte(1, 40), ["icon image 1 (256x256): a sound PNG file"]),

    ("version: FileVersionLS 1.0.14.0", fixed_field(3, 0x000E0000), ["version: dwFileVersionLS"]),
    ("version: ProductVersionMS 2.0", fixed_field(4, 0x00020000), ["version: dwProductVersionMS"]),
    ("version: signature", fixed_field(0, 0xFEEF04BC), ["version: dwSignature"]),
    ("version: structure version", fixed_field(1, 0x00020000), ["version: dwStrucVersion"]),
    ("version: flags mask", fixed_field(6, 0x17), ["version: dwFileFlagsMask"]),
    ("version: pre-release flag", fixed_field(7, 0x2), ["version: dwFileFlags"]),
    ("version: OS NT_WINDOWS32", fixed_field(8, 0x40004), ["version: dwFileOS"]),
    ("version: type DLL", fixed_field(9, 0x2), ["version: dwFileType"]),
    ("version: subtype", fixed_field(10, 0x1), ["version: dwFileSubtype"]),
    ("version: a file date", fixed_field(12, 0x1), ["version: dwFileDateLS"]),
    ("version: VarFileInfo renamed", in_version_text("VarFileInfo", "VarFileInfX"), ["version: children"]),
    ("version: translation to code page 1252", in_resource(cr.RT_VERSION, 1, b"\x00\x00\xb0\x04", b"\x00\x00\xe4\x04"),
     ["version: Translation is"]),
    ("version: table for English", in_version_text("000004b0", "040904b0"),
     ["version: StringFileInfo holds one table"]),
    ("version: CompanyName", string_value("CompanyName", "Quorvanf"), ["version: CompanyName"]),
    ("version: FileDescription", string_value("FileDescription", "Vellumtide-Setup"), ["version: FileDescription"]),
    ("version: FileVersion", string_value("FileVersion", "1.0.14.0"), ["version: FileVersion"]),
    ("version: InternalName .exe", string_value("InternalName", "VellumtideSetup.exe"), ["version: InternalName"]),
    ("version: OriginalFilename .exe", string_value("OriginalFilename", "VellumtideSetup.exe"),
     ["version: OriginalFilename"]),
    ("version: copyright not blank", string_value("LegalCopyright", "x"), ["version: LegalCopyright"]),
    ("version: ProductName", string_value("ProductName", "Vellumtidf"), ["version: ProductName"]),
    ("version: ProductVersion 1.0.12", in_version_text("1.0.13+", "1.0.12+"), ["version: ProductVersion"]),
    ("version: Assembly Version", string_value("Assembly Version", "1.0.13.1"), ["version: Assembly Version"]),
    ("version: a key renamed", in_version_text("ProductName", "ProductNamf"), ["version: string keys"]),
    ("version: a text length without its terminator", string_value_length("CompanyName", -1),
     ["version: a sound VS_VERSIONINFO block"]),
    ("version: a text length in bytes", string_value_length("CompanyName", 9),
     ["version: a sound VS_VERSIONINFO block"]),
    ("version: block longer than the resource", version_length(8), ["version: a sound VS_VERSIONINFO block"]),
    ("version: moved to type RT_STRING", entry_id(cr.RT_VERSION, 1, "type entry", 6),
     ["inventory: exactly", "RT_VERSION 1 is present"]),
]


class ResourceChecks(unittest.TestCase):
    def setUp(self):
        with open(EXE_PATH, "rb") as f:
            self.exe = f.read()
        self.revision = built_revision(self.exe)

    def run_checks(self, data, revision=None, manifest=MANIFEST, icons=ICONS):
        revision = self.revision if revision is None else revision
        return failures(lambda report: cr.run_checks(report, bytes(data), revision, manifest, icons))

    def test_the_executable_itself_passes(self):
        self.assertEqual(self.run_checks(self.exe), [])

    def test_each_damage_fails_its_checks(self):
        for name, mutate, expected in RESOURCE_CASES:
            with self.subTest(name):
                data = bytearray(self.exe)
                mutate(data)
                failed = self.run_checks(data)
                self.assertTrue(matches(failed, expected), f"failed: {failed}")

    def test_another_revision_fails_product_version(self):
        failed = self.run_checks(self.exe, revision="0" * 40)
        self.assertTrue(matches(failed, ["version: ProductVersion"]), f"failed: {failed}")

    def test_a_changed_committed_image_fails_its_comparison(self):
        with tempfile.TemporaryDirectory() as icons:
            for size in cr.ICON_SIZES:
                shutil.copy(os.path.join(ICONS, f"vellumtide-{size}.png"), icons)
            shutil.copy(os.path.join(ICONS, "vellumtide-32.png"), os.path.join(icons, "vellumtide-48.png"))
            failed = self.run_checks(self.exe, icons=icons)
        self.assertTrue(matches(failed, ["icon image 2 (48x48): equals"]), f"failed: {failed}")


# --- a manifest that is wrong in the repository itself -------------------------------------------------------

def manifest_text():
    with open(MANIFEST, "rb") as f:
        return f.read().decode("utf-8")


def replaced(old, new, count=1):
    def change(text):
        assert text.count(old) >= count, old
        return text.replace(old, new, count)
    return change


def swapped_lines(first, second):
    def change(text):
        lines = text.split("\r\n")
        a = next(i for i, line in enumerate(lines) if first in line)
        b = next(i for i, line in enumerate(lines) if second in line)
        lines[a], lines[b] = lines[b], lines[a]
        return "\r\n".join(lines)
    return change


def without_comment_before(element):
    def change(text):
        lines = text.split("\r\n")
        end = next(i for i, line in enumerate(lines) if f"<{element}" in line)
        start = max(i for i in range(end) if "<!--" in lines[i])
        return "\r\n".join(lines[:start] + lines[end:])
    return change


MANIFEST_CASES = [
    # name, change to the text (or to its bytes), the checks that must fail
    ("a byte-order mark", lambda t: "\ufeff" + t,
     ["manifest: no byte-order mark", "manifest: begins with"]),
    ("LF line ends", lambda t: t.replace("\r\n", "\n"),
     ["manifest: every line ends in CR LF", "manifest: begins with"]),
    ("no line end after the last line", lambda t: t[:-2], ["manifest: every line ends in CR LF"]),
    ("one bare CR", replaced("<security>\r\n", "<security>\r"), ["manifest: every line ends in CR LF",
                                                                 "manifest: each element indented"]),
    ("encoding in capitals", replaced('encoding="utf-8"', 'encoding="UTF-8"'), ["manifest: begins with"]),
    ("XML version 1.1", replaced('version="1.0" encoding', 'version="1.1" encoding'), ["manifest: begins with"]),
    ("an extra identity attribute", replaced('name="Vellumtide.Setup"', 'name="Vellumtide.Setup" type="win32"'),
     ["manifest: element 2,"]),
    ("identity version 1.0.13.0", replaced('version="1.0.0.0"', 'version="1.0.13.0"'), ["manifest: element 2,"]),
    ("elevation asked for", replaced('"asInvoker"', '"requireAdministrator"'), ["manifest: element 6,"]),
    ("uiAccess true", replaced('uiAccess="false"', 'uiAccess="true"'), ["manifest: element 6,"]),
    ("Windows 8.1 instead of 10", replaced("8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a",
                                           "1f676c76-80e1-4239-95bb-83d0f6d0da78"), ["manifest: element 9,"]),
    ("system DPI awareness", replaced(">true/pm<", ">true<"), ["manifest: element 12,"]),
    ("per-monitor version 1", replaced(">PerMonitorV2<", ">PerMonitor<"), ["manifest: element 13,"]),
    ("dpiAware in the 2016 namespace", replaced("SMI/2005/WindowsSettings", "SMI/2016/WindowsSettings"),
     ["manifest: element 12,"]),
    ("dpiAwareness in the 2005 namespace", replaced("SMI/2016/WindowsSettings", "SMI/2005/WindowsSettings"),
     ["manifest: element 13,"]),
    ("requestedPrivileges in asm.v2", replaced('<requestedPrivileges xmlns="urn:schemas-microsoft-com:asm.v3">',
                                               "<requestedPrivileges>"),
     ["manifest: element 5,", "manifest: element 6,"]),
    ("a namespace prefix", lambda t: t.replace('<trustInfo xmlns="urn:schemas-microsoft-com:asm.v2">',
                                               '<v2:trustInfo xmlns:v2="urn:schemas-microsoft-com:asm.v2">')
                                      .replace("</trustInfo>", "</v2:trustInfo>"),
     # security, below it, no longer inherits asm.v2 either
     ["manifest: no namespace prefixes", "manifest: element 3,", "manifest: element 4,"]),
    ("common controls 5", replaced('version="6.0.0.0"', 'version="5.8.0.0"'), ["manifest: element 16,"]),
    ("another public key token", replaced("6595b64144ccf1df", "6595b64144ccf1dg"), ["manifest: element 16,"]),
    ("x86 only", replaced('processorArchitecture="*"', 'processorArchitecture="x86"'),
     ["manifest: element 16,"]),
    ("compatibility before trustInfo", lambda t: t.replace(
        t[t.index("  <trustInfo"):t.index("  <compatibility")], "").replace(
        "  </compatibility>\r\n", "  </compatibility>\r\n" + t[t.index("  <trustInfo"):t.index("  <compatibility")]),
     ["manifest: element 3,", "manifest: element 4,", "manifest: element 5,", "manifest: element 6,",
      "manifest: element 7,", "manifest: element 8,", "manifest: element 9,"]),
    ("dpiAwareness before dpiAware", swapped_lines("<dpiAware ", "<dpiAwareness "),
     ["manifest: element 12,", "manifest: element 13,", "manifest: the comment just before dpiAware"]),
    ("no reason for the execution level", without_comment_before("requestedExecutionLevel"),
     ["manifest: the comment just before requestedExecutionLevel", "manifest: no comment but the reasons"]),
    ("no reason for the dependency", without_comment_before("dependency"),
     ["manifest: the comment just before dependency", "manifest: no comment but the reasons"]),
    ("the reason after its element", swapped_lines("<!-- This one identifier", "<supportedOS "),
     ["manifest: the comment just before supportedOS"]),
    ("a further comment", replaced("  <dependency>", "  <!-- common controls -->\r\n  <dependency>"),
     ["manifest: no comment but the reasons", "manifest: the comment just before dependency"]),
    ("one element indented by a tab", replaced("    <security>", "\t<security>"),
     ["manifest: each element indented"]),
    ("one element indented one blank too far", replaced("      <supportedOS", "       <supportedOS"),
     ["manifest: each element indented"]),
    ("an element more", replaced("    </windowsSettings>", "      <gdiScaling>true</gdiScaling>\r\n"
                                                           "    </windowsSettings>"),
     ["manifest: element 14,", "manifest: element 15,", "manifest: element 16,", "manifest: no further elements"]),
    ("not well-formed", replaced("</dependency>", "</dependency"), ["manifest: well-formed"]),
]


class ManifestChecks(unittest.TestCase):
    """The committed manifest itself could be wrong; the structural checks must say where."""

    def check(self, data):
        with tempfile.NamedTemporaryFile(suffix=".manifest") as committed:
            committed.write(data)
            committed.flush()
            return failures(lambda report: cr.check_manifest(report, data, committed.name))

    def test_the_committed_manifest_passes(self):
        self.assertEqual(self.check(manifest_text().encode("utf-8")), [])

    def test_each_fault_fails_its_checks(self):
        for name, change, expected in MANIFEST_CASES:
            with self.subTest(name):
                failed = self.check(change(manifest_text()).encode("utf-8"))
                self.assertTrue(matches(failed, expected), f"failed: {failed}")

    def test_an_embedded_manifest_that_differs_from_the_committed_one_fails(self):
        text = manifest_text().encode("utf-8")
        failed = failures(lambda report: cr.check_manifest(report, text.replace(b"  ", b"\t", 1), MANIFEST))
        self.assertIn("manifest: equals resources/VellumtideSetup.manifest byte for byte", failed)


# --- the PNG reader -----------------------------------------------------------------------------------------

def make_png(pixels, filter_kind=0, width=None):
    """An 8-bit RGBA PNG of the given rows of (r, g, b, a), every row stored with filter_kind."""
    height = len(pixels)
    width = width or len(pixels[0])

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    raw = bytearray()
    previous = bytes(width * 4)
    for row in pixels:
        line = bytes(v for pixel in row for v in pixel)
        out = bytearray()
        for x in range(len(line)):
            left = line[x - 4] if x >= 4 else 0
            up = previous[x]
            up_left = previous[x - 4] if x >= 4 else 0
            if filter_kind == 0:
                predictor = 0
            elif filter_kind == 1:
                predictor = left
            elif filter_kind == 2:
                predictor = up
            elif filter_kind == 3:
                predictor = (left + up) // 2
            else:
                p = left + up - up_left
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - up_left)
                predictor = left if pa <= pb and pa <= pc else up if pb <= pc else up_left
            out.append((line[x] - predictor) & 0xFF)
        raw += bytes([filter_kind]) + out
        previous = line
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (cr.PNG_SIGNATURE + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw)))
            + chunk(b"IEND", b""))


def picture(corner_alpha=(0, 0, 0, 0)):
    """5x5 pixels whose inner pixels vary, so that a wrong filter reconstruction shows in the corners."""
    rows = [[((x * 37) % 256, (y * 91) % 256, (x * y * 13) % 256, (x * 50 + y * 20) % 256) for x in range(5)]
            for y in range(5)]
    for (x, y), alpha in zip([(0, 0), (4, 0), (0, 4), (4, 4)], corner_alpha):
        r, g, b, _ = rows[y][x]
        rows[y][x] = (r, g, b, alpha)
    return rows


class PngReader(unittest.TestCase):
    def test_corners_are_read_through_every_filter(self):
        cases = [
            ((0, 0, 0, 0), "all transparent"),
            ((255, 0, 0, 0), "top left opaque"),
            ((0, 1, 0, 0), "top right nearly transparent"),
            ((0, 0, 128, 0), "bottom left half"),
            ((0, 0, 0, 200), "bottom right"),
        ]
        for corners, name in cases:
            for filter_kind in range(5):
                with self.subTest(name, filter=filter_kind):
                    info, found = cr.png_info(make_png(picture(corners), filter_kind))
                    self.assertEqual(found, list(corners))
                    self.assertEqual((info["width"], info["height"]), (5, 5))

    def test_an_opaque_corner_fails_the_image_check(self):
        data = make_png(picture((0, 0, 0, 255)))
        with tempfile.NamedTemporaryFile(suffix=".png") as committed:
            committed.write(data)
            committed.flush()
            failed = failures(lambda report: cr.check_image(report, 1, 5, data, committed.name))
        self.assertEqual(failed, ["icon image 1 (5x5): transparent corners"])

    def test_damaged_files_are_refused(self):
        good = make_png(picture())
        cases = [
            ("no signature", b"GIF89a" + good[6:]),
            ("a chunk's CRC", good[:29] + bytes([good[29] ^ 1]) + good[30:]),
            ("cut short", good[:-6]),
            ("no IEND", good[:-12]),
        ]
        for name, data in cases:
            with self.subTest(name):
                with self.assertRaises(cr.PngError):
                    cr.png_info(data)


# --- the PE header and imports --------------------------------------------------------------------------------

def header_field(name, value):
    def mutate(data):
        pe = pefile.PE(data=bytes(data), fast_load=True)
        header = pe.FILE_HEADER if name == "Machine" else pe.OPTIONAL_HEADER
        at = header.get_field_absolute_offset(name)
        struct.pack_into("<H", data, at, value)
    return mutate


PE_CASES = [
    # name, damage, forbidden imports, the checks that must fail
    ("a 32-bit x86 machine", header_field("Machine", 0x14C), [], ["machine x86-64"]),
    ("an ARM64 machine", header_field("Machine", 0xAA64), [], ["machine x86-64"]),
    ("the console subsystem", header_field("Subsystem", 3), [], ["graphical subsystem"]),
    ("kernel32 forbidden, in another case", lambda data: None, ["KERNEL32.DLL"], ["imports none of"]),
    ("the product's forbidden DLLs", lambda data: None, ["comctl32.dll", "user32.dll", "shell32.dll"], []),
]


class PeChecks(unittest.TestCase):
    def setUp(self):
        with open(EXE_PATH, "rb") as f:
            self.exe = f.read()

    def test_each_damage_fails_its_checks(self):
        for name, mutate, forbidden, expected in PE_CASES:
            with self.subTest(name):
                data = bytearray(self.exe)
                mutate(data)
                failed = failures(lambda report: check_pe.run_checks(report, bytes(data), forbidden))
                self.assertTrue(matches(failed, expected), f"failed: {failed}")

    def test_a_pe32_image_is_refused(self):
        # The optional header's magic decides how the rest is read: the check must name it, whatever else fails.
        data = bytearray(self.exe)
        header_field("Magic", 0x10B)(data)
        failed = failures(lambda report: check_pe.run_checks(report, bytes(data), []))
        self.assertTrue(any(f.startswith(("PE32+", "a PE file")) for f in failed), f"failed: {failed}")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__.strip())
    EXE_PATH = sys.argv.pop(1)
    unittest.main(verbosity=2)
