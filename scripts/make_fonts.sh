#!/bin/sh
# Regenerates resources/fonts/ (the editor's embedded fonts and their licence) from the npm
# packages @fontsource/fira-sans-condensed and @fontsource/fira-mono. Needs npm and Debian's
# python3-fonttools. The results are committed; the build only compiles them in.
#   scripts/make_fonts.sh [sans-version] [mono-version]
set -eu
cd "$(dirname "$0")/.."
SANS_VERSION=${1:-5.3.0}
MONO_VERSION=${2:-5.3.0}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$work" && npm pack --silent "@fontsource/fira-sans-condensed@$SANS_VERSION" "@fontsource/fira-mono@$MONO_VERSION" >/dev/null)
for name in fira-sans-condensed fira-mono; do
    mkdir -p "$work/$name"
    tar -xzf "$work"/fontsource-"$name"-*.tgz -C "$work/$name"
done
/usr/bin/python3 scripts/make_fonts.py "$work/fira-sans-condensed/package" "$work/fira-mono/package" resources/fonts
