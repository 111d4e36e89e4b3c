#!/usr/bin/env bash
# Renders the interface's images from their SVG sources into ui/static/.
# Run it after changing a file in ui/static-src/ and commit the PNGs: the
# build itself does not need the renderer.
# Needs rsvg-convert (Debian: librsvg2-bin) and ImageMagick.
set -euo pipefail
cd "$(dirname "$0")/.."

render() { # <svg> <png> <width> <height>
	local tmp
	tmp=$(mktemp --suffix=.png)
	rsvg-convert --width "$3" --height "$4" --background-color none --output "$tmp" "$1"
	# PNG32 keeps 8-bit RGBA even where a palette would do; no time chunks, so
	# the same source gives the same bytes.
	convert "$tmp" -strip -define png:exclude-chunks=date,time "PNG32:$2"
	rm -f "$tmp"
	local got
	got=$(identify -format '%wx%h %[channels] %z' "$2")
	if [ "$got" != "$3x$4 srgba 8" ]; then
		echo "render-icons: $2 came out as '$got', wanted '$3x$4 srgba 8'" >&2
		exit 1
	fi
	echo "render-icons: $2 $got"
}

render static-src/logo.svg static/logo.png 454 512
render static-src/favicon.svg static/favicon.png 32 32
