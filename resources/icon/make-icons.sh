#!/bin/sh
# Renders the program icon's four PNG images from the vector artwork. The images are committed, so only
# someone who changes the artwork needs to run this (Debian: librsvg2-bin for rsvg-convert).
#
# 256, 48 and 32 come from vellumtide.svg; 16 comes from vellumtide-16.svg, which is drawn on the pixel grid
# because the large artwork turns to mush at that size.
set -eu

here=$(cd "$(dirname "$0")" && pwd)

render() { # size source
    # rsvg-convert always writes 8-bit RGBA without interlacing, which is what the icon group needs.
    rsvg-convert --width "$1" --height "$1" --keep-aspect-ratio --format png \
        --output "$here/vellumtide-$1.png" "$here/$2"
}

render 256 vellumtide.svg
render 48 vellumtide.svg
render 32 vellumtide.svg
render 16 vellumtide-16.svg
