#!/usr/bin/env bash
# Gives a Windows executable its maker's Authenticode signature, with Debian's osslsigncode.
#
#   tools/sign.sh [--timestamp URL] PKCS12 FILE [OUT]
#   tools/sign.sh [--timestamp URL] --link PKCS12 LINKER ARGUMENT...
#
# Without OUT, FILE is replaced by its signed form; it stays as it was when signing fails. Whatever the destination,
# it is only ever written by renaming a whole signed file onto it.
#
# With --link, this is the build's linker launcher: the link command runs with its output (-o FILE) diverted beside
# FILE, and FILE receives the signed form of what was linked. FILE is removed before anything else, so a link or a
# signing that fails, or a build killed half way, leaves no file of that name at all, never an unsigned one; and a
# build tool finds its output missing and links again. The hidden folder that a killed link of FILE left beside it
# goes at the same time.
#
# The password of the PKCS#12 file is read from VELLUMTIDE_SIGN_PASSWORD and from nowhere else, and no program started
# from here, the linker included, inherits that variable; osslsigncode reads it from a pipe.
# VELLUMTIDE_SIGN_TIMESTAMP_URL, when set, is the timestamp server unless --timestamp names one; OSSLSIGNCODE names
# another osslsigncode than the one on PATH.
set -euo pipefail

# Out of the environment before anything runs, so that no program started from here inherits it.
password=${VELLUMTIDE_SIGN_PASSWORD:-}
unset VELLUMTIDE_SIGN_PASSWORD

usage() {
    echo "usage: $0 [--timestamp URL] PKCS12 FILE [OUT]" >&2
    echo "       $0 [--timestamp URL] --link PKCS12 LINKER ARGUMENT..." >&2
    exit 2
}

fail() {
    echo "sign.sh: $*" >&2
    exit 1
}

timestamp=${VELLUMTIDE_SIGN_TIMESTAMP_URL:-}
link=
while [ $# -gt 0 ]; do
    case $1 in
        --timestamp) [ $# -ge 2 ] || usage; timestamp=$2; shift 2 ;;
        --timestamp=*) timestamp=${1#--timestamp=}; shift ;;
        --link) link=1; shift ;;
        --) shift; break ;;
        -*) usage ;;
        *) break ;;
    esac
done
if [ -n "$link" ]; then
    [ $# -ge 2 ] || usage
    pkcs12=$1
    shift
    linker=("$@")
    out_at=
    for ((i = 1; i + 1 < ${#linker[@]}; i++)); do
        if [ "${linker[i]}" = -o ]; then
            [ -z "$out_at" ] || fail "the link command names more than one output"
            out_at=$((i + 1))
        fi
    done
    [ -n "$out_at" ] || fail "the link command names no output (-o FILE)"
    out=${linker[out_at]}
    name=$out
    # First, before anything can fail: the previous build's file is not the one this link would ship.
    rm -f -- "$out"
    # A link killed while signing left its folder, with the unsigned link inside, under the name that mktemp below
    # gives. Only that exact name is removed: the output's folder is the build directory, which holds everything else.
    # Quoted, the output's own name matches only itself, whatever it holds; nullglob, so that a pattern that matches
    # nothing is not taken as a name.
    leftover=$(dirname -- "$out")/.$(basename -- "$out").signing.
    shopt -s nullglob
    for stale in "$leftover"??????; do
        if [[ ${stale#"$leftover"} =~ ^[[:alnum:]]{6}$ ]] && [ -d "$stale" ] && [ ! -L "$stale" ]; then
            rm -rf -- "$stale"
        fi
    done
    shopt -u nullglob
else
    [ $# -eq 2 ] || [ $# -eq 3 ] || usage
    pkcs12=$1
    in=$2
    out=${3:-$2}
    name=$in
fi

[ -r "$pkcs12" ] || fail "cannot read the certificate file '$pkcs12'"
[ -n "$link" ] || [ -f "$in" ] || fail "no file '$in' to sign"
# osslsigncode cannot read an empty password, so a certificate without one cannot be used here.
[ -n "$password" ] || fail "VELLUMTIDE_SIGN_PASSWORD is not set; it must hold the password of '$pkcs12'"

beside=
cleanup() {
    [ -z "$beside" ] || rm -rf -- "$beside"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# Linked and signed beside the destination, then renamed over it: a reader of OUT never sees a half-written or an
# unsigned file. A directory of its own, since osslsigncode will not write over an existing file; a killed run leaves
# it behind under a hidden name that nothing reads, until the next --link of the same output removes it.
beside=$(mktemp -d "$(dirname -- "$out")/.$(basename -- "$out").signing.XXXXXX")
if [ -n "$link" ]; then
    in=$beside/unsigned.exe
    linker[out_at]=$in
    "${linker[@]}"
fi
partial=$beside/signed
options=(-pkcs12 "$pkcs12" -h sha256 -n "Vellumtide Setup")
[ -z "$timestamp" ] || options+=(-ts "$timestamp")
# The password goes through a pipe, never a file, so that nothing outlives this script holding it, however it ends.
# printf is a builtin, so the password reaches no argument list.
if ! log=$("${OSSLSIGNCODE:-osslsigncode}" sign "${options[@]}" -readpass <(printf '%s' "$password") \
    -in "$in" -out "$partial" 2>&1); then
    printf '%s\n' "$log" >&2
    fail "signing '$name' failed"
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
