"""What the signing checks share: a throw-away certificate, the signature's verification, the PE comparison."""

import os
import secrets
import subprocess

import pefile

SECURITY_DIRECTORY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]
# The same place in PE32 and PE32+ headers.
CHECKSUM_OFFSET_IN_OPTIONAL_HEADER = 64
WIN_CERT_REVISION_2_0 = 0x0200
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002


class Failure(Exception):
    pass


def new_password():
    # Characters that a shell, a CMake list or a careless quoting would split or expand; none that strace escapes.
    return f"Vt {secrets.token_hex(12)} $HOME;&'|*"


def traces(password):
    """The random middle of a password from new_password: what is looked for, since a password that was split on
    its way somewhere would not show whole."""
    return password.split(" ")[1]


def make_certificate(openssl, directory, password):
    """A self-signed code-signing certificate and its key in a PKCS#12 file; returns (pkcs12, certificate)."""
    if not os.access(openssl, os.X_OK):
        raise Failure(f"openssl not found ({openssl})")
    key = os.path.join(directory, "key.pem")
    certificate = os.path.join(directory, "certificate.pem")
    pkcs12 = os.path.join(directory, "signing.p12")
    run([openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-keyout", key, "-out", certificate,
         "-subj", "/CN=Vellumtide throw-away test signing",
         "-addext", "basicConstraints=critical,CA:FALSE",
         "-addext", "keyUsage=critical,digitalSignature",
         "-addext", "extendedKeyUsage=codeSigning"])
    # env: keeps the password out of openssl's own argument list.
    run([openssl, "pkcs12", "-export", "-inkey", key, "-in", certificate, "-out", pkcs12,
         "-passout", "env:VELLUMTIDE_TEST_P12_PASSWORD"],
        env=dict(os.environ, VELLUMTIDE_TEST_P12_PASSWORD=password))
    os.remove(key)
    return pkcs12, certificate


def run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise Failure(f"{command[0]} failed ({result.returncode}):\n{result.stdout}{result.stderr}")
    return result


def verify(osslsigncode, path, certificate):
    """Fails unless osslsigncode accepts the signature of path, with certificate as the only trusted root."""
    result = subprocess.run([osslsigncode, "verify", "-CAfile", certificate, "-in", path],
                            capture_output=True, text=True)
    output = result.stdout + result.stderr
    if result.returncode != 0 or "Signature verification: ok" not in output:
        raise Failure(f"osslsigncode does not verify {path}:\n{output}")
    if "Vellumtide throw-away test signing" not in output:
        raise Failure(f"{path} is not signed by the test certificate:\n{output}")


def is_signed(data):
    pe = pefile.PE(data=data, fast_load=True)
    entry = pe.OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY_DIRECTORY]
    return entry.VirtualAddress != 0 or entry.Size != 0


def resources(pe):
    """Every resource as {(type, name, language): bytes}."""
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    found = {}

    def key(entry):
        return str(entry.name) if entry.name is not None else entry.id

    if not hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        return found
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for name in kind.directory.entries:
            for language in name.directory.entries:
                data = language.data.struct
                found[(key(kind), key(name), key(language))] = pe.get_data(data.OffsetToData, data.Size)
    return found


def compare(unsigned, signed, expect_resources):
    """Fails unless signed is unsigned plus an Authenticode certificate table, the two differing in nothing else
    than the checksum and the certificate table's directory entry."""
    problems = []
    before = pefile.PE(data=unsigned, fast_load=True)
    after = pefile.PE(data=signed, fast_load=True)
    if is_signed(unsigned):
        problems.append("the file given as unsigned carries a certificate table")

    checksum_at = before.OPTIONAL_HEADER.get_file_offset() + CHECKSUM_OFFSET_IN_OPTIONAL_HEADER
    entry_at = before.OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY_DIRECTORY].get_file_offset()
    allowed = set(range(checksum_at, checksum_at + 4)) | set(range(entry_at, entry_at + 8))

    if len(signed) <= len(unsigned):
        problems.append(f"the signed file ({len(signed)} bytes) is not longer than the unsigned ({len(unsigned)})")
    changed = [i for i in range(min(len(unsigned), len(signed))) if unsigned[i] != signed[i] and i not in allowed]
    if changed:
        where = next((s.Name.rstrip(b"\0").decode(errors="replace") for s in before.sections
                      if s.PointerToRawData <= changed[0] < s.PointerToRawData + s.SizeOfRawData), "the headers")
        problems.append(f"{len(changed)} bytes of the unsigned file changed, the first at offset {changed[0]:#x} "
                        f"in {where}")

    table = after.OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY_DIRECTORY]
    if table.VirtualAddress < len(unsigned) or table.VirtualAddress % 8:
        problems.append(f"the certificate table starts at {table.VirtualAddress:#x}, not after the unsigned file "
                        f"on an 8-byte boundary")
    elif any(signed[len(unsigned):table.VirtualAddress]):
        problems.append("the padding before the certificate table is not zero")
    if table.VirtualAddress + table.Size != len(signed):
        problems.append(f"the certificate table ({table.VirtualAddress:#x}+{table.Size:#x}) does not end the file "
                        f"({len(signed):#x})")
    else:
        header = signed[table.VirtualAddress:table.VirtualAddress + 8]
        length = int.from_bytes(header[0:4], "little")
        revision = int.from_bytes(header[4:6], "little")
        kind = int.from_bytes(header[6:8], "little")
        if length > table.Size or length < 8 or revision != WIN_CERT_REVISION_2_0 \
                or kind != WIN_CERT_TYPE_PKCS_SIGNED_DATA:
            problems.append(f"the certificate table holds no PKCS#7 signature (length {length}, revision "
                            f"{revision:#x}, type {kind:#x})")

    if after.OPTIONAL_HEADER.CheckSum != after.generate_checksum():
        problems.append(f"the signed file's checksum {after.OPTIONAL_HEADER.CheckSum:#x} is not its checksum "
                        f"{after.generate_checksum():#x}")

    if len(before.sections) != len(after.sections):
        problems.append("the number of sections changed")
    for old, new in zip(before.sections, after.sections):
        name = old.Name.rstrip(b"\0").decode(errors="replace")
        if old.__pack__() != new.__pack__():
            problems.append(f"the header of section {name} changed")
        if old.get_data() != new.get_data():
            problems.append(f"the data of section {name} changed")

    old_resources = resources(before)
    new_resources = resources(after)
    if expect_resources and not old_resources:
        problems.append("the unsigned file has no resources to compare")
    if old_resources != new_resources:
        lost = sorted(map(str, set(old_resources) - set(new_resources)))
        altered = sorted(str(k) for k in old_resources.keys() & new_resources.keys()
                         if old_resources[k] != new_resources[k])
        problems.append(f"the resources changed: lost {lost}, altered {altered}")

    if problems:
        raise Failure("the signature changed more than the certificate table and the checksum:\n  "
                      + "\n  ".join(problems))
