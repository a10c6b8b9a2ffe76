#!/usr/bin/python3
"""Builds the editor's three TrueType fonts from the Fontsource npm packages.

Usage: make_fonts.py <unpacked fira-sans-condensed package> <unpacked fira-mono package> <out dir>

Takes the latin WOFF files of Fira Sans Condensed Medium (500) and SemiBold (600) and Fira Mono
Medium (500), unwraps them to plain TrueType, keeps only the characters the panel can show and the
kerning, and writes them with the licence text. Run through scripts/make_fonts.sh.
"""
import os
import sys

from fontTools import subset
from fontTools.ttLib import TTFont

# What the panel draws: ASCII, Latin-1 (user-typed names), and the typographic punctuation its
# own texts use (middle dot, dashes, quotes, ellipsis, guillemets, minus).
UNICODES = (
    list(range(0x20, 0x7F))
    + list(range(0xA0, 0x100))
    + [0x2013, 0x2014, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2026, 0x2039, 0x203A, 0x2212]
)
# Glyphs every panel text needs; a font without them is refused.
REQUIRED = [0xB7, 0x2014, 0x2026]

FONTS = [
    ("sans", "fira-sans-condensed-latin-500-normal.woff", "FiraSansCondensed-Medium.ttf"),
    ("sans", "fira-sans-condensed-latin-600-normal.woff", "FiraSansCondensed-SemiBold.ttf"),
    ("mono", "fira-mono-latin-500-normal.woff", "FiraMono-Medium.ttf"),
]


def build(src, dst):
    """Writes the subset of `src` to `dst`; returns the font's copyright notice."""
    font = TTFont(src, recalcTimestamp=False)  # reproducible output
    cmap = font.getBestCmap()
    missing = [hex(c) for c in REQUIRED if c not in cmap]
    if missing:
        sys.exit(f"{src}: no glyph for {', '.join(missing)}")
    options = subset.Options()
    options.layout_features = ["kern"]
    options.name_IDs = ["*"]
    options.name_languages = ["*"]
    options.notdef_outline = True
    options.recalc_bounds = True
    options.drop_tables += ["DSIG"]
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=[c for c in UNICODES if c in cmap])
    subsetter.subset(font)
    font.flavor = None  # plain TrueType, not WOFF
    font.save(dst)
    print(f"{os.path.basename(dst)}: {os.path.getsize(dst)} bytes, {len(font.getBestCmap())} characters")
    return font["name"].getDebugName(0) or ""


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    packages = {"sans": sys.argv[1], "mono": sys.argv[2]}
    out = sys.argv[3]
    os.makedirs(out, exist_ok=True)
    notices = []
    for package, woff, ttf in FONTS:
        notice = build(os.path.join(packages[package], "files", woff), os.path.join(out, ttf))
        if notice and notice not in notices:
            notices.append(notice)
    # The packages' LICENSE opens with the packager's name; the copyright holders are the ones
    # the fonts themselves name, so those head the licence text instead.
    with open(os.path.join(packages["sans"], "LICENSE"), encoding="utf-8") as f:
        body = f.read()
    start = body.find("This Font Software is licensed")
    if start < 0:
        sys.exit("LICENSE of the package is not the SIL Open Font License text")
    with open(os.path.join(out, "OFL.txt"), "w", encoding="utf-8") as f:
        f.write("Fira Sans Condensed and Fira Mono:\n")
        for notice in notices:
            f.write(notice.strip() + "\n")
        f.write("\n" + body[start:])


if __name__ == "__main__":
    main()
