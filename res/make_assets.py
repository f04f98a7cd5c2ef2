#!/usr/bin/python3
"""Makes the fonts, pictures and icon that Update.exe embeds.

Run by hand after changing a picture or the font choice; the outputs are
committed so that the build needs no image or font tools:

    res/fonts/ElektraTextPro-Bold.otf     "OTF" 137, from Noto Serif CJK SC Black
    res/fonts/ElektraTextPro-Italic.otf   "OTF" 138, from EB Garamond 12 Italic
    res/fonts/LICENSE-<Name>.txt          each font's copyright and licence
    res/images/banner.bmp                 BITMAP 136, 452 x 211, 24 bpp
    res/images/banner-2x.png              the banner at twice the size, 904 x 422, for the web
    res/images/banner-2x.bmp              page's high-density screens and (BITMAP 139) for the
                                          window above 96 DPI (make_assets.py --banner-2x: only
                                          these)
    res/images/dial.bmp                   BITMAP 130, 452 x 211, 24 bpp
    res/images/Update.ico                 ICON 128, 48 x 48, 32 bpp with alpha

Needs the Debian packages python3-fonttools, python3-pil, fonts-noto-cjk-extra
and fonts-ebgaramond (the embedded fonts), fonts-urw-base35 and fonts-wqy-microhei
(only for drawing the pictures' lettering). None of them is needed to build or
test the program. The output does not depend on the time of the run.
"""
import math
import os
import struct
import subprocess
import sys

from fontTools import subset
from fontTools.pens.boundsPen import BoundsPen
from fontTools.ttLib import TTFont
from PIL import Image, ImageDraw, ImageFont

HERE = os.path.dirname(os.path.abspath(__file__))
URW_DIR = "/usr/share/fonts/opentype/urw-base35"
CJK_FONT = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"

FAMILY = "Elektra Text Pro"
PS_FAMILY = "ElektraTextPro"
# Fonts under the SIL Open Font License with CFF outlines, Latin and Cyrillic:
# (Debian package, source file, face in a collection, style, output file,
#  licence name).
FONTS = [
    # The heaviest weight: at the window's 24-pixel cell the Bold one draws
    # one-pixel stems, far lighter than the family's bold has looked.
    ("fonts-noto-cjk-extra", "/usr/share/fonts/opentype/noto/NotoSerifCJK-Black.ttc", 2, "Bold",
     "ElektraTextPro-Bold.otf", "NotoSerifCJK"),
    ("fonts-ebgaramond", "/usr/share/fonts/opentype/ebgaramond/EBGaramond12-Italic.otf", 0,
     "Italic", "ElektraTextPro-Italic.otf", "EBGaramond"),
]
# Latin, Greek, Cyrillic and common punctuation: enough for the English and
# Russian texts, whose marks include the full-width "！" and "…". Chinese falls
# back to a system font, since the font is not asked for in a Chinese
# character set.
KEEP_UNICODES = (
    list(range(0x20, 0x7F)) + list(range(0xA0, 0x180)) + list(range(0x370, 0x400))
    + list(range(0x400, 0x530)) + list(range(0x2010, 0x2070)) + [0x20AC, 0x2116, 0x2122]
    + [0xFF01, 0xFF0C, 0xFF1A, 0xFF1F]
)
# The bold face's line: ascent and descent in font units (of 1000 to the em).
# The window asks for a 24-pixel cell and lays its lines out 20 pixels high,
# so the cell's proportions set the text's size and its baseline; these are
# the ones the window was laid out with (em 15.6 pixels, baseline at 18), and
# they hold every kept glyph.
BOLD_LINE = (1170, 372)
# OS/2 code page bits and a character each needs. A bit claimed without its
# characters (the CJK font's Chinese, Japanese and Korean pages, once
# subset) would make the system pick this font for those scripts and draw
# their characters blank.
CODE_PAGE_SAMPLES = {
    0: 0xE9, 1: 0x150, 2: 0x416, 3: 0x3A9, 4: 0x11F, 5: 0x5D0, 6: 0x627, 7: 0x173, 8: 0x20AB,
    16: 0xE01, 17: 0x3042, 18: 0x4E2D, 19: 0xAC00, 20: 0x4E2D, 21: 0xAC00,
}

BANNER_SIZE = (452, 211)
ICON_SIZE = 48
SUPERSAMPLE = 4  # drawn larger, then reduced, for smooth edges


# ---------------------------------------------------------------- fonts


def rename_font(font, style):
    """Gives the font our family name everywhere a program looks for it."""
    full = f"{FAMILY} {style}"
    ps_name = f"{PS_FAMILY}-{style}"
    names = {
        1: FAMILY,
        2: style,
        3: f"1.000;KSTX;{ps_name}",
        4: full,
        6: ps_name,
        16: FAMILY,
        17: style,
    }
    table = font["name"]
    # Drop names that still carry the old family (trademark, WWS names, ...);
    # the copyright and licence entries stay.
    table.names = [n for n in table.names if n.nameID in (0, 5, 13, 14)]
    for name_id, text in names.items():
        table.setName(text, name_id, 3, 1, 0x409)
        table.setName(text, name_id, 1, 0, 0)
    # The face's place in the family, whatever weight it was drawn in.
    os2 = font["OS/2"]
    head = font["head"]
    if style == "Bold":
        os2.usWeightClass = 700
        os2.fsSelection = (os2.fsSelection & ~0x41) | 0x20
        head.macStyle = (head.macStyle & ~0x2) | 0x1
        set_line(font, *BOLD_LINE)
    cff = font["CFF "].cff
    cff.fontNames = [ps_name]
    top = cff.topDictIndex[0]
    top.FullName = full
    top.FamilyName = FAMILY
    top.Weight = "Bold" if style == "Bold" else "Regular"


def set_line(font, ascent, descent):
    """Sets the line that Windows cuts the glyphs to, after checking that the
    characters' glyphs fit (the vertical-writing forms are never drawn here)."""
    glyphs = font.getGlyphSet()
    for name in sorted(set(font.getBestCmap().values())):
        pen = BoundsPen(glyphs)
        glyphs[name].draw(pen)
        if pen.bounds and (pen.bounds[3] > ascent or -pen.bounds[1] > descent):
            raise SystemExit(f"glyph {name} {pen.bounds} does not fit the line {ascent}, {descent}")
    font["OS/2"].usWinAscent, font["OS/2"].usWinDescent = ascent, descent
    hhea = font["hhea"]
    hhea.ascent, hhea.descent, hhea.lineGap = ascent, -descent, 0


def prune_code_pages(font):
    cmap = font.getBestCmap()
    os2 = font["OS/2"]
    for bit, sample in CODE_PAGE_SAMPLES.items():
        if sample not in cmap:
            os2.ulCodePageRange1 &= ~(1 << bit)


def make_font(src_path, face, style, out_path):
    # Keep the source's modification time, so a rerun gives the same bytes.
    font = TTFont(src_path, fontNumber=face, recalcTimestamp=False)
    options = subset.Options()
    options.name_IDs = ["*"]
    options.name_languages = ["*"]
    options.layout_features = ["*"]
    options.notdef_outline = True
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=KEEP_UNICODES)
    subsetter.subset(font)
    prune_code_pages(font)
    rename_font(font, style)
    font.save(out_path)


def package_version(package):
    return subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], check=True,
                          capture_output=True, text=True).stdout


def ofl_text(package):
    """The SIL Open Font License as the package's copyright file holds it."""
    lines = open(f"/usr/share/doc/{package}/copyright", encoding="utf-8").read().split("\n")
    for i, line in enumerate(lines):
        # The stand-alone licence paragraph, or the one of "Files: *".
        if line.strip() in ("License: OFL-1.1", "License: SIL-1.1") and i + 1 < len(lines) \
                and lines[i + 1].startswith(" "):
            body = []
            for text in lines[i + 1:]:
                if not text.startswith(" "):
                    break
                body.append("" if text.strip() == "." else text[1:])
            while body and not body[-1].strip():
                body.pop()
            # As one block, without the copyright file's common indentation.
            indent = min(len(t) - len(t.lstrip()) for t in body if t.strip())
            return "\n".join(t[indent:] for t in body) + "\n"
    raise SystemExit(f"no SIL Open Font License in the copyright file of {package}")


def write_licence(package, src_path, face, out_name, licence_path):
    source = TTFont(src_path, fontNumber=face, lazy=True)
    names = source["name"]
    # The font's own copyright notice: in its copyright entry, or at the head of
    # its licence description.
    notices = []
    for name_id in (0, 13):
        head = (names.getDebugName(name_id) or "").split("\n\n")[0]
        for line in head.split("\n"):
            line = line.strip()
            if line.startswith(("Copyright", "\u00a9")) and line not in notices:
                notices.append(line)
    if not notices:
        raise SystemExit(f"no copyright notice in {src_path}")
    version = names.getDebugName(5).strip()
    text = (
        f"{out_name} embedded in Update.exe is a modified version (a subset, with the\n"
        f"family renamed to \"{FAMILY}\") of {names.getDebugName(4)}, {version},\n"
        f"file {src_path} (face {face})\n"
        f"of the Debian package {package} {package_version(package)}.\n\n"
        + "\n".join(notices) + "\n\n"
        f"{ofl_text(package)}"
    )
    with open(licence_path, "w", encoding="utf-8") as f:
        f.write(text)


# ---------------------------------------------------------------- drawing helpers


def s(v):
    return int(round(v * SUPERSAMPLE))


def box(x0, y0, x1, y1):
    return [s(x0), s(y0), s(x1), s(y1)]


def vertical_gradient(size, top, bottom):
    w, h = size
    img = Image.new("RGB", size)
    px = ImageDraw.Draw(img)
    for y in range(h):
        t = y / max(1, h - 1)
        colour = tuple(int(a + (b - a) * t) for a, b in zip(top, bottom))
        px.line([(0, y), (w, y)], fill=colour)
    return img


def text_centered(draw, cx, y, text, font, fill):
    left, top, right, bottom = draw.textbbox((0, 0), text, font=font)
    draw.text((cx - (right - left) / 2 - left, y - top), text, font=font, fill=fill)


def finish(img, size):
    return img.resize(size, Image.LANCZOS)


# ---------------------------------------------------------------- banner (136)


def draw_camera(draw, ox, oy, scale=1.0):
    """A rear-view mirror dash camera seen from the driver's seat."""

    def b(x0, y0, x1, y1):
        return box(ox + x0 * scale, oy + y0 * scale, ox + x1 * scale, oy + y1 * scale)

    # mount stalk up to the windscreen
    draw.rounded_rectangle(b(138, -18, 162, 8), radius=s(4 * scale), fill=(70, 74, 82))
    draw.ellipse(b(136, 2, 164, 22), fill=(55, 58, 65))
    # mirror body
    draw.rounded_rectangle(b(0, 10, 300, 100), radius=s(26 * scale), fill=(28, 30, 34),
                           outline=(120, 126, 136), width=s(2 * scale))
    # mirror glass: a dark reflective strip
    draw.rounded_rectangle(b(10, 20, 200, 90), radius=s(18 * scale), fill=(58, 76, 98))
    draw.polygon([(s(ox + 40 * scale), s(oy + 20 * scale)), (s(ox + 90 * scale), s(oy + 20 * scale)),
                  (s(ox + 50 * scale), s(oy + 90 * scale)), (s(ox + 12 * scale), s(oy + 90 * scale))],
                 fill=(84, 104, 128))
    # small screen with a speed-camera warning on it
    draw.rounded_rectangle(b(208, 24, 288, 76), radius=s(5 * scale), fill=(8, 12, 18),
                           outline=(90, 96, 104), width=s(1 * scale))
    draw.ellipse(b(222, 32, 258, 68), fill=(250, 250, 250), outline=(210, 30, 30), width=s(5 * scale))
    font = ImageFont.truetype(os.path.join(URW_DIR, "NimbusSans-Bold.otf"), s(17 * scale))
    text_centered(draw, s(ox + 240 * scale), s(oy + 41 * scale), "60", font, (20, 20, 20))
    draw.rectangle(b(264, 60, 282, 66), fill=(60, 200, 90))
    # lens pod on the top edge, facing the road
    draw.ellipse(b(250, 2, 282, 34), fill=(18, 18, 20), outline=(150, 156, 166), width=s(2 * scale))
    draw.ellipse(b(257, 9, 275, 27), fill=(30, 50, 90))
    draw.ellipse(b(262, 13, 268, 19), fill=(170, 200, 240))
    # status LED and buttons along the bottom edge
    draw.ellipse(b(216, 84, 222, 90), fill=(220, 40, 40))
    for i in range(3):
        draw.rounded_rectangle(b(232 + i * 18, 85, 244 + i * 18, 90), radius=s(2 * scale), fill=(90, 94, 100))


def make_banner(scale=1):
    w, h = BANNER_SIZE
    img = vertical_gradient((s(w), s(h)), (18, 42, 78), (6, 14, 30))
    draw = ImageDraw.Draw(img)
    # road lines in perspective, for a hint of a windscreen view
    for dx in (-1, 1):
        draw.line([(s(w / 2 + dx * 40), s(120)), (s(w / 2 + dx * 230), s(h))], fill=(40, 70, 110), width=s(3))
    draw_camera(draw, (w - 300) / 2, 24)
    font = ImageFont.truetype(os.path.join(URW_DIR, "C059-Bold.otf"), s(34))
    text_centered(draw, s(w / 2), s(150), "Kestrix UPDATER", font, (240, 244, 250))
    draw.line([(s(96), s(196)), (s(w - 96), s(196))], fill=(230, 160, 40), width=s(2))
    return finish(img, (w * scale, h * scale))


# ---------------------------------------------------------------- dial (130)


def make_dial():
    w, h = BANNER_SIZE
    img = vertical_gradient((s(w), s(h)), (236, 240, 246), (196, 206, 220))
    draw = ImageDraw.Draw(img)
    cx, cy, r = w / 2, 150, 120
    draw.pieslice(box(cx - r, cy - r, cx + r, cy + r), 180, 360, fill=(32, 36, 44))
    draw.arc(box(cx - r + 10, cy - r + 10, cx + r - 10, cy + r - 10), 180, 300, fill=(60, 190, 100), width=s(8))
    draw.arc(box(cx - r + 10, cy - r + 10, cx + r - 10, cy + r - 10), 300, 360, fill=(220, 70, 50), width=s(8))
    for i in range(11):
        a = math.pi + i * math.pi / 10
        r0, r1 = (r - 34, r - 20) if i % 5 else (r - 40, r - 20)
        draw.line([(s(cx + r0 * math.cos(a)), s(cy + r0 * math.sin(a))),
                   (s(cx + r1 * math.cos(a)), s(cy + r1 * math.sin(a)))], fill=(230, 230, 230), width=s(3))
    a = math.pi * 1.72
    draw.line([(s(cx), s(cy)), (s(cx + (r - 30) * math.cos(a)), s(cy + (r - 30) * math.sin(a)))],
              fill=(250, 160, 30), width=s(5))
    draw.ellipse(box(cx - 10, cy - 10, cx + 10, cy + 10), fill=(250, 160, 30))
    draw.rectangle(box(0, cy, w, h), fill=(32, 36, 44))
    font = ImageFont.truetype(CJK_FONT, s(40))
    text_centered(draw, s(cx), s(cy + 6), "升级", font, (255, 255, 255))
    return finish(img, BANNER_SIZE)


# ---------------------------------------------------------------- icon (128)


def make_icon_image():
    n = ICON_SIZE
    img = Image.new("RGBA", (s(n), s(n)), (0, 0, 0, 0))
    draw = ImageDraw.Draw(img)
    draw.rounded_rectangle(box(1, 1, n - 1, n - 1), radius=s(9), fill=(18, 42, 78, 255))
    draw.rounded_rectangle(box(5, 15, n - 5, 35), radius=s(7), fill=(40, 42, 48, 255),
                           outline=(170, 176, 186, 255), width=s(1.5))
    draw.rounded_rectangle(box(8, 18, 28, 32), radius=s(4), fill=(84, 104, 128, 255))
    draw.rectangle(box(31, 19, 40, 31), fill=(10, 14, 20, 255))
    draw.ellipse(box(33, 11, 41, 19), fill=(20, 20, 22, 255), outline=(170, 176, 186, 255), width=s(1))
    draw.ellipse(box(35.5, 13.5, 38.5, 16.5), fill=(170, 200, 240, 255))
    draw.rectangle(box(22, 7, 26, 15), fill=(110, 116, 126, 255))
    return img.resize((n, n), Image.LANCZOS)


def ico_bytes(img):
    """One 32-bit BMP-format entry (not PNG), readable by every Windows version."""
    n = img.width
    rgba = img.tobytes()
    xor = bytearray()
    mask_row = ((n + 31) // 32) * 4
    mask = bytearray()
    for y in reversed(range(n)):  # bottom-up rows
        row_mask = bytearray(mask_row)
        for x in range(n):
            r, g, b, a = rgba[(y * n + x) * 4:(y * n + x) * 4 + 4]
            xor += bytes((b, g, r, a))
            if a == 0:
                row_mask[x // 8] |= 0x80 >> (x % 8)
        mask += row_mask
    header = struct.pack("<IiiHHIIiiII", 40, n, 2 * n, 1, 32, 0, len(xor) + len(mask), 0, 0, 0, 0)
    image = header + bytes(xor) + bytes(mask)
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", n, n, 0, 0, 1, 32, len(image), 6 + 16)
    return directory + entry + image


# ---------------------------------------------------------------- main


def save_banner_2x(images_dir):
    banner = make_banner(2)
    # PNG for the page: a browser's format, and a tenth of a BMP's size; no time or text chunks.
    banner.save(os.path.join(images_dir, "banner-2x.png"), "PNG", optimize=True)
    # BMP for the window above 96 DPI, which draws it down to its own size.
    banner.save(os.path.join(images_dir, "banner-2x.bmp"), "BMP")


def main():
    fonts_dir = os.path.join(HERE, "fonts")
    images_dir = os.path.join(HERE, "images")
    if sys.argv[1:] == ["--banner-2x"]:
        # Needs only python3-pil and fonts-urw-base35.
        save_banner_2x(images_dir)
        return 0
    os.makedirs(fonts_dir, exist_ok=True)
    os.makedirs(images_dir, exist_ok=True)
    for package, src, face, style, out, licence in FONTS:
        make_font(src, face, style, os.path.join(fonts_dir, out))
        write_licence(package, src, face, out, os.path.join(fonts_dir, f"LICENSE-{licence}.txt"))
    make_banner().save(os.path.join(images_dir, "banner.bmp"), "BMP")
    save_banner_2x(images_dir)
    make_dial().save(os.path.join(images_dir, "dial.bmp"), "BMP")
    with open(os.path.join(images_dir, "Update.ico"), "wb") as f:
        f.write(ico_bytes(make_icon_image()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
