#!/usr/bin/env bash
# Gives a Windows executable its maker's Authenticode signature, with Debian's osslsigncode.
#
#   tools/sign.sh [--timestamp URL] PKCS12 FILE [OUT]
#
# Without OUT, FILE is replaced by its signed form; it stays as it was when signing fails.
# The password of the PKCS#12 file is read from VELLUMTIDE_SIGN_PASSWORD and from nowhere else, and no program started
# from here inherits that variable; osslsigncode reads it from a pipe. VELLUMTIDE_SIGN_TIMESTAMP_URL, when set, is the
# timestamp server unless --timestamp names one; OSSLSIGNCODE names another osslsigncode than the one on PATH.
set -euo pipefail

usage() {
    echo "usage: $0 [--timestamp URL] PKCS12 FILE [OUT]" >&2
    exit 2
}

timestamp=${VELLUMTIDE_SIGN_TIMESTAMP_URL:-}
while [ $# -gt 0 ]; do
    case $1 in
        --timestamp) [ $# -ge 2 ] || usage; timestamp=$2; shift 2 ;;
        --timestamp=*) timestamp=${1#--timestamp=}; shift ;;
        --) shift; break ;;
        -*) usage ;;
        *) break ;;
    esac
done
[ $# -eq 2 ] || [ $# -eq 3 ] || usage
pkcs12=$1
in=$2
out=${3:-$2}

fail() {
    echo "sign.sh: $*" >&2
    exit 1
}
[ -r "$pkcs12" ] || fail "cannot read the certificate file '$pkcs12'"
[ -f "$in" ] || fail "no file '$in' to sign"
# osslsigncode cannot read an empty password, so a certificate without one cannot be used here.
[ -n "${VELLUMTIDE_SIGN_PASSWORD:-}" ] ||
    fail "VELLUMTIDE_SIGN_PASSWORD is not set; it must hold the password of '$pkcs12'"

# Taken out of the environment at once, so that no program started from here inherits it.
password=$VELLUMTIDE_SIGN_PASSWORD
unset VELLUMTIDE_SIGN_PASSWORD

beside=
cleanup() {
    [ -z "$beside" ] || rm -rf -- "$beside"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# Signed beside its destination, then renamed over it: a reader of OUT never sees a half-written file. A directory of
# its own, since osslsigncode will not write over an existing file.
beside=$(mktemp -d "$(dirname -- "$out")/.$(basename -- "$out").signing.XXXXXX")
partial=$beside/signed
options=(-pkcs12 "$pkcs12" -h sha256 -n "Vellumtide Setup")
[ -z "$timestamp" ] || options+=(-ts "$timestamp")
# The password goes through a pipe, never a file, so that nothing outlives this script holding it, however it ends.
# printf is a builtin, so the password reaches no argument list.
if ! log=$("${OSSLSIGNCODE:-osslsigncode}" sign "${options[@]}" -readpass <(printf '%s' "$password") \
    -in "$in" -out "$partial" 2>&1); then
    printf '%s\n' "$log" >&2
    fail "signing '$in' failed"
fi
unset password
# osslsigncode creates its output with this process's umask; the signed file keeps the permissions of the unsigned.
chmod --reference="$in" -- "$partial"
mv -f -- "$partial" "$out"
if [ -n "$timestamp" ]; then
    echo "signed $out (timestamp from $timestamp)"
else
    echo "signed $out (no timestamp)"
fi
