#!/usr/bin/python3
"""Makes the app's own UI font, assets/fonts/QuilloUI-{Regular,Bold}.otf, from the system's Noto Sans CJK SC.

  /usr/bin/python3 scripts/make-ui-font.py

Run it after adding or changing a text under app/, host/ or plugins/ (shell_ui_font_test names the
characters the fonts lack). The fonts hold only the characters of those sources and a few ranges that
account names and punctuation need, so the app does not map and parse the 20 MB system collections to draw
its own texts; anything else falls back to the system font. The family is renamed to "Quillo UI" so that it
never stands in for the system's "Noto Sans CJK SC" in another program or in the fallback list.

Needs fontTools (Debian: python3-fonttools, which the system Python has) and fonts-noto-cjk.
"""
import io
import pathlib
import sys

from fontTools import subset
from fontTools.ttLib import TTFont

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCE_FOLDERS = ("app", "host", "plugins")
SYSTEM_FONTS = pathlib.Path("/usr/share/fonts/opentype/noto")
# Face 2 of each collection is Noto Sans CJK SC: the Simplified Chinese glyph shapes.
SC_FACE = 2
STYLES = {"Regular": "NotoSansCJK-Regular.ttc", "Bold": "NotoSansCJK-Bold.ttc"}
FAMILY = "Quillo UI"
POSTSCRIPT_FAMILY = "QuilloUI"
OUTPUT = ROOT / "assets" / "fonts"

# Printable ASCII, Latin-1 and Latin Extended-A (names typed into accounts), general punctuation, CJK
# punctuation and the full-width forms.
RANGES = [(0x20, 0x7E), (0xA0, 0x17F), (0x2010, 0x2027), (0x2030, 0x203A), (0x3000, 0x303F), (0xFF01, 0xFF5E)]


def source_characters():
    """Every non-ASCII character of the text files under the source folders (the UI texts)."""
    found = set()
    for folder in SOURCE_FOLDERS:
        for path in sorted((ROOT / folder).rglob("*")):
            if not path.is_file():
                continue
            try:
                text = path.read_text(encoding="utf-8")
            except UnicodeDecodeError:
                continue  # not a text file
            found.update(ord(c) for c in text if ord(c) > 0x7F)
    return found


def rename(font, style):
    """Gives the subset its own family name everywhere a font names itself."""
    postscript = f"{POSTSCRIPT_FAMILY}-{style}"
    full = FAMILY if style == "Regular" else f"{FAMILY} {style}"
    version = font["head"].fontRevision
    names = {1: FAMILY, 2: style, 3: f"{version:.3f};QUILLO;{postscript}", 4: full, 6: postscript,
             16: FAMILY, 17: style}
    table = font["name"]
    present = {record.nameID for record in table.names}
    for name_id, value in names.items():
        # The typographic names (16, 17) only where the source has them; styles Regular and Bold need none.
        if name_id in (16, 17) and name_id not in present:
            continue
        table.removeNames(nameID=name_id)
        table.setName(value, name_id, 3, 1, 0x409)
    cff = font["CFF "].cff
    old_name = cff.fontNames[0]
    cff.fontNames[0] = postscript
    top = cff.topDictIndex[0]
    top.FullName = full
    top.FamilyName = FAMILY
    # The CID font's sub-fonts are named after the parent font ("NotoSansCJKjp-Regular-Kana", ...).
    for fd in getattr(top, "FDArray", []):
        name = getattr(fd, "FontName", None)
        if name and name.startswith(old_name):
            fd.FontName = postscript + name[len(old_name):]


def make(style, file_name, wanted_from_sources):
    source = SYSTEM_FONTS / file_name
    # The source's timestamp stays, so the same sources give the same file.
    font = TTFont(source, fontNumber=SC_FACE, recalcTimestamp=False)
    cmap = font.getBestCmap()
    missing = sorted(c for c in wanted_from_sources if c not in cmap)
    if missing:
        listed = " ".join(f"U+{c:04X} {chr(c)}" for c in missing)
        sys.exit(f"{source} (face {SC_FACE}) has no glyph for: {listed}")
    wanted = set(wanted_from_sources)
    for first, last in RANGES:
        wanted.update(c for c in range(first, last + 1) if c in cmap)

    options = subset.Options()
    options.layout_features = ["*"]
    options.hinting = True
    options.name_IDs = ["*"]  # the copyright, licence and designer names stay with the font
    options.name_languages = [0x409]
    options.notdef_outline = True
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=sorted(wanted))
    subsetter.subset(font)
    rename(font, style)

    buffer = io.BytesIO()
    font.save(buffer)
    target = OUTPUT / f"{POSTSCRIPT_FAMILY}-{style}.otf"
    target.write_bytes(buffer.getvalue())
    print(f"{target.relative_to(ROOT)}: {len(wanted)} characters, {len(buffer.getvalue()) // 1024} KiB")


def main():
    OUTPUT.mkdir(parents=True, exist_ok=True)
    from_sources = source_characters()
    for style, file_name in STYLES.items():
        make(style, file_name, from_sources)


if __name__ == "__main__":
    main()
