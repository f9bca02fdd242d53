#!/usr/bin/python3
"""Makes the pages' pictures and icon font from the drawings in this file.

    make_art.py <out>     writes <out>/view/... and <out>/toaster/...

Every picture is drawn here as SVG, rasterised with rsvg-convert (librsvg2-bin); GIF files are
converted with Pillow (python3-pil); the icon font is built with fontTools (python3-fonttools)
from the same glyph outlines as TTF, WOFF, EOT and SVG font, with its style sheets.
"""

import base64
import io
import math
import os
import struct
import subprocess
import sys
import tempfile

from PIL import Image
from fontTools.fontBuilder import FontBuilder
from fontTools.pens.cu2quPen import Cu2QuPen
from fontTools.pens.svgPathPen import SVGPathPen
from fontTools.pens.transformPen import TransformPen
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.svgLib.path import parse_path
from fontTools.ttLib import TTFont

FAMILY = "nimbrel-icons"
ASCENT = 850
DESCENT = -150

# ---- Glyph outlines: SVG path data in a 1000 x 1000 box, y down. Outer contours run clockwise,
# holes counter-clockwise, so that the nonzero rule of fonts and SVG agrees.


def circle(cx, cy, r, clockwise=True):
    s = 1 if clockwise else 0
    return "M %g %g A %g %g 0 1 %d %g %g A %g %g 0 1 %d %g %g Z " % (
        cx, cy - r, r, r, s, cx, cy + r, r, r, s, cx, cy - r)


def polygon(points):
    return "M " + " L ".join("%g %g" % p for p in points) + " Z "


def reverse(points):
    return list(reversed(points))


def rect(x0, y0, x1, y1, clockwise=True):
    pts = [(x0, y0), (x1, y0), (x1, y1), (x0, y1)]
    return polygon(pts if clockwise else reverse(pts))


def cog_path():
    pts = []
    teeth = 8
    for i in range(teeth):
        base = 2 * math.pi * i / teeth
        for da, r in ((-0.20, 360), (-0.13, 470), (0.13, 470), (0.20, 360)):
            a = base + da
            pts.append((500 + r * math.cos(a), 500 + r * math.sin(a)))
        # the body between two teeth
        a = base + math.pi / teeth
        pts.append((500 + 360 * math.cos(a), 500 + 360 * math.sin(a)))
    return polygon(pts) + circle(500, 500, 140, clockwise=False)


def wrench_path():
    cx, cy, r = 330, 330, 230
    pts = []
    steps = 48
    for i in range(steps + 1):
        deg = 255 + 330 * i / steps  # from just past the jaw round to its other side
        a = math.radians(deg)
        pts.append((cx + r * math.cos(a), cy + r * math.sin(a)))
    for deg in (195, 255):
        a = math.radians(deg)
        pts.append((cx + 95 * math.cos(a), cy + 95 * math.sin(a)))
    head = polygon(pts)
    # the handle: a bar from the head's centre to the lower right, 150 wide
    d = 150 / 2 / math.sqrt(2)
    handle = polygon([(cx + d + 60, cy - d + 60), (900 + d, 900 - d - 40), (900 - d - 40, 900 + d),
                      (cx - d + 60, cy + d + 60)])
    return head + handle


def spinner_path():
    out = ""
    for i in range(8):
        a = 2 * math.pi * i / 8 - math.pi / 2
        r = 70 + i * 9
        out += circle(500 + 350 * math.cos(a), 500 + 350 * math.sin(a), r)
    return out


GLYPHS = [
    ("clock", 0xE800, circle(500, 500, 450) + circle(500, 500, 360, clockwise=False)
     + polygon([(455, 190), (545, 190), (545, 455), (720, 455), (720, 545), (455, 545)])),
    ("cog", 0xE801, cog_path()),
    ("ok", 0xE802, polygon([(70, 520), (190, 400), (390, 600), (810, 180), (930, 300), (390, 840)])),
    ("wrench", 0xE803, wrench_path()),
    ("thumbs-up", 0xE804,
     rect(60, 440, 250, 920)
     + "M 300 440 L 420 440 L 510 150 Q 540 70 610 95 Q 680 125 660 230 L 615 400 L 860 400 "
       "Q 950 410 930 505 L 870 840 Q 850 920 770 920 L 300 920 Z "),
    ("spin", 0xE805, spinner_path()),
    ("attention", 0xE806, polygon([(500, 60), (960, 900), (40, 900)])
     + rect(450, 330, 550, 650, clockwise=False) + rect(450, 720, 550, 820, clockwise=False)),
    ("cancel", 0xE807, polygon([(180, 100), (500, 420), (820, 100), (900, 180), (580, 500), (900, 820),
                                (820, 900), (500, 580), (180, 900), (100, 820), (420, 500), (100, 180)])),
    ("phone", 0xE808,
     "M 210 70 L 350 70 L 430 300 L 330 390 Q 420 570 610 670 L 700 570 L 930 650 L 930 790 "
     "Q 910 930 770 930 Q 420 900 160 620 Q 50 430 70 220 Q 90 80 210 70 Z "),
]

# ---- Font ------------------------------------------------------------------------------------


def build_font(out_dir):
    flip = (1, 0, 0, -1, 0, ASCENT)
    order = [".notdef", "space"] + [g[0] for g in GLYPHS]
    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder(order)
    cmap = {0x20: "space"}
    glyphs = {}
    metrics = {}
    svg_paths = {}
    for name in (".notdef", "space"):
        glyphs[name] = TTGlyphPen(None).glyph()
        metrics[name] = (1000 if name == ".notdef" else 300, 0)
    for name, code, d in GLYPHS:
        pen = TTGlyphPen(None)
        parse_path(d, TransformPen(Cu2QuPen(pen, 1.0), flip))
        glyph = pen.glyph()
        xs = [p[0] for p in glyph.coordinates] or [0]
        glyphs[name] = glyph
        metrics[name] = (1000, min(xs))
        cmap[code] = name
        svg_pen = SVGPathPen(None)
        parse_path(d, TransformPen(svg_pen, flip))
        svg_paths[name] = svg_pen.getCommands()
    fb.setupCharacterMap(cmap)
    fb.setupGlyf(glyphs)
    fb.setupHorizontalMetrics(metrics)
    fb.setupHorizontalHeader(ascent=ASCENT, descent=DESCENT)
    fb.setupNameTable({"familyName": FAMILY, "styleName": "Regular", "uniqueFontIdentifier": FAMILY + "-1.0",
                       "fullName": FAMILY, "version": "Version 1.0", "psName": FAMILY,
                       "copyright": "Drawn for Nimbrel's pages"})
    fb.setupOS2(sTypoAscender=ASCENT, sTypoDescender=DESCENT, sTypoLineGap=0, usWinAscent=ASCENT,
                usWinDescent=-DESCENT, fsType=0, achVendID="NMBR")
    fb.setupPost()
    fb.setupHead(unitsPerEm=1000, created=3786825600, modified=3786825600)
    ttf_path = os.path.join(out_dir, "FONTELLO.TTF")
    fb.font.recalcTimestamp = False  # the same font from the same outlines, whenever it is built
    fb.save(ttf_path)

    font = TTFont(ttf_path, recalcTimestamp=False)
    font.flavor = "woff"
    buf = io.BytesIO()
    font.save(buf)
    woff = buf.getvalue()
    with open(os.path.join(out_dir, "FONTELLO.WOFF"), "wb") as f:
        f.write(woff)
    with open(ttf_path, "rb") as f:
        ttf = f.read()
    with open(os.path.join(out_dir, "FONTELLO.EOT"), "wb") as f:
        f.write(make_eot(ttf))
    write_svg_font(os.path.join(out_dir, "FONTELLO.SVG"), svg_paths)
    write_font_css(out_dir, ttf, woff)


def make_eot(ttf):
    """An uncompressed EOT (version 0x00020001) around the TrueType bytes."""
    font = TTFont(io.BytesIO(ttf))
    os2 = font["OS/2"]
    head = font["head"]
    names = font["name"]

    def name(n):
        rec = names.getName(n, 3, 1, 0x409)
        return (str(rec) if rec else "").encode("utf-16-le")

    panose = os2.panose
    panose_bytes = bytes([panose.bFamilyType, panose.bSerifStyle, panose.bWeight, panose.bProportion,
                          panose.bContrast, panose.bStrokeVariation, panose.bArmStyle, panose.bLetterForm,
                          panose.bMidline, panose.bXHeight])
    body = b""
    body += struct.pack("<I", len(ttf))            # FontDataSize
    body += struct.pack("<I", 0x00020001)          # Version
    body += struct.pack("<I", 0)                   # Flags
    body += panose_bytes
    body += struct.pack("<B", 1)                   # Charset: DEFAULT_CHARSET
    body += struct.pack("<B", 0)                   # Italic
    body += struct.pack("<I", os2.usWeightClass)
    body += struct.pack("<H", os2.fsType)
    body += struct.pack("<H", 0x504C)              # MagicNumber
    body += struct.pack("<IIII", os2.ulUnicodeRange1, os2.ulUnicodeRange2, os2.ulUnicodeRange3,
                        os2.ulUnicodeRange4)
    body += struct.pack("<II", getattr(os2, "ulCodePageRange1", 0), getattr(os2, "ulCodePageRange2", 0))
    body += struct.pack("<I", head.checkSumAdjustment)
    body += b"\0" * 16                             # Reserved1-4
    for n in (1, 2, 5, 4):
        text = name(n)
        body += struct.pack("<H", 0) + struct.pack("<H", len(text)) + text
    body += struct.pack("<H", 0)                   # Padding5
    body += struct.pack("<H", 0)                   # RootStringSize
    total = 4 + len(body) + len(ttf)
    return struct.pack("<I", total) + body + ttf


def write_svg_font(path, svg_paths):
    lines = ['<?xml version="1.0" standalone="no"?>',
             '<svg xmlns="http://www.w3.org/2000/svg">',
             '<defs>',
             '<font id="%s" horiz-adv-x="1000">' % FAMILY,
             '<font-face font-family="%s" font-weight="400" font-stretch="normal" units-per-em="1000" '
             'ascent="%d" descent="%d" />' % (FAMILY, ASCENT, DESCENT),
             '<missing-glyph horiz-adv-x="1000" />']
    for name, code, _ in GLYPHS:
        lines.append('<glyph glyph-name="%s" unicode="&#x%x;" d="%s" horiz-adv-x="1000" />'
                     % (name, code, svg_paths[name]))
    lines += ['</font>', '</defs>', '</svg>', '']
    with open(path, "w") as f:
        f.write("\n".join(lines))


def write_font_css(out_dir, ttf, woff):
    codes = "".join(".icon-%s:before { content: '\\%x'; }\n" % (n, c) for n, c, _ in GLYPHS)
    ie7_codes = "".join(".icon-%s { *zoom: expression( this.runtimeStyle['zoom'] = '1', "
                        "this.innerHTML = '&#x%x;&nbsp;'); }\n" % (n, c) for n, c, _ in GLYPHS)
    common = ('[class^="icon-"]:before, [class*=" icon-"]:before {\n'
              '  font-family: "%s";\n  font-style: normal;\n  font-weight: normal;\n'
              '  display: inline-block;\n  text-decoration: inherit;\n  width: 1em;\n'
              '  text-align: center;\n  font-variant: normal;\n  text-transform: none;\n'
              '  line-height: 1em;\n}\n' % FAMILY)
    face = ('@font-face {\n  font-family: "%s";\n  src: url(FONTELLO.EOT);\n'
            '  src: url(FONTELLO.EOT?#iefix) format("embedded-opentype"),\n'
            '       url(FONTELLO.WOFF) format("woff"),\n'
            '       url(FONTELLO.TTF) format("truetype"),\n'
            '       url(FONTELLO.SVG#%s) format("svg");\n'
            '  font-weight: normal;\n  font-style: normal;\n}\n' % (FAMILY, FAMILY))
    header = "/* The icon font of the pages (generated with the font; do not edit). */\n"
    files = {
        "FONTELLO.CSS": header + face + common + codes,
        "FONTELLO-CODES.CSS": header + codes,
        "FONTELLO-EMBEDDED.CSS": header
        + ('@font-face {\n  font-family: "%s";\n  src: url(data:application/font-woff;base64,%s) format("woff"),\n'
           '       url(data:application/x-font-ttf;base64,%s) format("truetype");\n'
           '  font-weight: normal;\n  font-style: normal;\n}\n'
           % (FAMILY, base64.b64encode(woff).decode(), base64.b64encode(ttf).decode()))
        + common + codes,
        "FONTELLO-IE7.CSS": header
        + ('[class^="icon-"], [class*=" icon-"] {\n  font-family: "%s";\n  font-style: normal;\n'
           '  font-weight: normal;\n  *margin-right: .3em;\n}\n' % FAMILY) + ie7_codes,
        "FONTELLO-IE7-CODES.CSS": header + ie7_codes,
    }
    for name, text in files.items():
        with open(os.path.join(out_dir, name), "w") as f:
            f.write(text)


# ---- Pictures --------------------------------------------------------------------------------

TMP = tempfile.mkdtemp(prefix="nimbrel-art-")


def svg_doc(width, height, body, background=None):
    bg = '<rect width="100%%" height="100%%" fill="%s"/>' % background if background else ""
    return ('<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d">%s%s</svg>'
            % (width, height, width, height, bg, body))


def render(svg, path):
    src = os.path.join(TMP, os.path.basename(path) + ".svg")
    with open(src, "w") as f:
        f.write(svg)
    subprocess.run(["rsvg-convert", "-o", path, src], check=True)


def render_gif(svg, path):
    png = os.path.join(TMP, os.path.basename(path) + ".png")
    render(svg, png)
    image = Image.open(png).convert("RGB")
    image.convert("P", palette=Image.ADAPTIVE, colors=255).save(path)


def render_animated_gif(frames, path, duration):
    images = []
    for i, svg in enumerate(frames):
        png = os.path.join(TMP, "%s-%d.png" % (os.path.basename(path), i))
        render(svg, png)
        images.append(Image.open(png).convert("RGB").convert("P", palette=Image.ADAPTIVE, colors=255))
    images[0].save(path, save_all=True, append_images=images[1:], duration=duration, loop=0)


def glyph(name, x, y, size, fill):
    d = dict((g[0], g[2]) for g in GLYPHS)[name]
    return '<path transform="translate(%g %g) scale(%g)" fill="%s" d="%s"/>' % (x, y, size / 1000.0, fill, d)


STATUS_COLOURS = [("#2f8fdf", "#7cc0f5"), ("#3aa62e", "#7fd36f"), ("#e5b700", "#f7d95a"),
                  ("#e67e22", "#f5b06d"), ("#c0392b", "#ec7a6c")]


def arc(cx, cy, r, a0, a1):
    x0, y0 = cx + r * math.cos(math.radians(a0)), cy + r * math.sin(math.radians(a0))
    x1, y1 = cx + r * math.cos(math.radians(a1)), cy + r * math.sin(math.radians(a1))
    large = 1 if a1 - a0 > 180 else 0
    return "M %.2f %.2f A %g %g 0 %d 1 %.2f %.2f" % (x0, y0, r, r, large, x1, y1)


def gauge_frame(x0, y0, value, colours):
    cx, cy, r = x0 + 90, y0 + 83, 70
    dark, light = colours
    parts = ['<path d="%s" fill="none" stroke="#dfe6ec" stroke-width="18" stroke-linecap="round"/>'
             % arc(cx, cy, r, 180, 360)]
    if value > 0:
        parts.append('<path d="%s" fill="none" stroke="%s" stroke-width="18" stroke-linecap="round"/>'
                     % (arc(cx, cy, r, 180, 180 + 180 * value / 100.0 + 0.01), dark))
    for t in range(0, 101, 10):
        a = math.radians(180 + 1.8 * t)
        parts.append('<line x1="%.2f" y1="%.2f" x2="%.2f" y2="%.2f" stroke="#9fb0bf" stroke-width="1.5"/>'
                     % (cx + 52 * math.cos(a), cy + 52 * math.sin(a), cx + 58 * math.cos(a), cy + 58 * math.sin(a)))
    a = math.radians(180 + 1.8 * value)
    parts.append('<line x1="%.2f" y1="%.2f" x2="%.2f" y2="%.2f" stroke="#26323d" stroke-width="4" '
                 'stroke-linecap="round"/>' % (cx, cy, cx + 50 * math.cos(a), cy + 50 * math.sin(a)))
    parts.append('<circle cx="%g" cy="%g" r="9" fill="%s" stroke="#26323d" stroke-width="3"/>' % (cx, cy, light))
    parts.append('<text x="%g" y="%g" text-anchor="middle" font-family="DejaVu Sans" font-weight="bold" '
                 'font-size="14" fill="#26323d">%d%%</text>' % (cx, y0 + 107, value))
    return "".join(parts)


def gauge_sprite(path):
    body = []
    for row, colours in enumerate(STATUS_COLOURS):
        for col, value in enumerate(range(0, 101, 5)):
            body.append(gauge_frame(col * 180, row * 110, value, colours))
    render(svg_doc(21 * 180, 5 * 110, "".join(body)), path)


def progress_sprite(path, dark, light):
    body = ['<defs><linearGradient id="g" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="%s"/>'
            '<stop offset="1" stop-color="%s"/></linearGradient></defs>' % (light, dark)]
    for i, value in enumerate(range(0, 101, 5)):
        y = i * 8
        body.append('<rect x="0.5" y="%g" width="119" height="7" rx="3.5" fill="#e3e9ee" stroke="#cfd8e0"/>' % (y + 0.5))
        if value:
            body.append('<rect x="0.5" y="%g" width="%g" height="7" rx="3.5" fill="url(#g)"/>'
                        % (y + 0.5, max(7, 119 * value / 100.0)))
    render(svg_doc(120, 21 * 8, "".join(body)), path)


def logo(path):
    body = ('<defs><linearGradient id="l" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#7cc0f5"/>'
            '<stop offset="1" stop-color="#2f8fdf"/></linearGradient></defs>'
            '<circle cx="28" cy="28" r="24" fill="url(#l)" stroke="#ffffff" stroke-width="3"/>'
            '<path d="%s" fill="none" stroke="#ffffff" stroke-width="5" stroke-linecap="round"/>'
            '<line x1="28" y1="32" x2="40" y2="18" stroke="#ffd24a" stroke-width="4" stroke-linecap="round"/>'
            '<circle cx="28" cy="32" r="4" fill="#ffffff"/>'
            '<text x="62" y="38" font-family="DejaVu Sans" font-weight="bold" font-size="30" fill="#ffffff">Nimbrel</text>'
            % arc(28, 32, 15, 190, 350))
    render(svg_doc(220, 56, body), path)


def header_bg(path):
    body = ('<defs><linearGradient id="h" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#1d4f7c"/>'
            '<stop offset="1" stop-color="#102b45"/></linearGradient></defs>'
            '<rect width="8" height="76" fill="url(#h)"/><rect y="74" width="8" height="2" fill="#2f8fdf"/>')
    render(svg_doc(8, 76, body), path)


def loader(path, size):
    frames = []
    for step in range(8):
        body = []
        for i in range(8):
            a = 2 * math.pi * i / 8 - math.pi / 2
            shade = (i - step) % 8
            grey = 60 + shade * 22
            body.append('<circle cx="%.2f" cy="%.2f" r="%.2f" fill="rgb(%d,%d,%d)"/>'
                        % (size / 2 + size * 0.36 * math.cos(a), size / 2 + size * 0.36 * math.sin(a),
                           size * 0.09, 40, 120 + min(shade * 14, 120), min(220, grey + 60)))
        frames.append(svg_doc(size, size, "".join(body), background="#ffffff"))
    render_animated_gif(frames, path, 90)


# The checks' pictures: a coloured tile with a white sign, 20 x 20 pixels.
def feature_signs():
    w = "#ffffff"
    return {
        1: ('#2f8fdf', '<circle cx="10" cy="10" r="6" fill="none" stroke="%s" stroke-width="1.6"/>'
                       '<ellipse cx="10" cy="10" rx="2.6" ry="6" fill="none" stroke="%s" stroke-width="1.3"/>'
                       '<line x1="4" y1="10" x2="16" y2="10" stroke="%s" stroke-width="1.3"/>' % (w, w, w)),
        2: ('#7b61c9', ''.join('<rect x="%d" y="%d" width="3.4" height="3.4" fill="%s"/>' % (4 + 4.3 * (i % 3), 4 + 4.3 * (i // 3), w if i not in (2, 4) else "#b9a9ea") for i in range(9))),
        3: ('#16a085', '<rect x="5" y="6" width="10" height="8" rx="1" fill="%s"/>' % w
            + ''.join('<rect x="%g" y="3.5" width="1.4" height="2.5" fill="%s"/><rect x="%g" y="14" width="1.4" height="2.5" fill="%s"/>' % (6 + 2.6 * i, w, 6 + 2.6 * i, w) for i in range(4))),
        4: ('#e67e22', '<path d="M7 4.5 L15.5 10 L7 15.5 Z" fill="%s"/>' % w),
        5: ('#8e44ad', '<rect x="4" y="4" width="5" height="5" fill="%s"/><rect x="11" y="4" width="5" height="5" fill="%s"/>'
                       '<rect x="4" y="11" width="5" height="5" fill="%s"/><rect x="11" y="11" width="5" height="5" fill="#d2b4de"/>' % (w, w, w)),
        6: ('#7f8c8d', '<ellipse cx="10" cy="6" rx="6" ry="2.2" fill="%s"/><path d="M4 6 L4 14 A6 2.2 0 0 0 16 14 L16 6" fill="%s"/>'
                       '<path d="M9 8 L11 11 L9 13 L11 16" fill="none" stroke="#7f8c8d" stroke-width="1.2"/>' % (w, w)),
        7: ('#c0392b', '<path d="M10 3.5 L16 6 L16 10 Q16 14.5 10 17 Q4 14.5 4 10 L4 6 Z" fill="%s"/>'
                       '<path d="M7.3 10 L9.3 12 L13 8" fill="none" stroke="#c0392b" stroke-width="1.6"/>' % w),
        8: ('#27ae60', '<rect x="6" y="7" width="8" height="9" rx="1" fill="%s"/><rect x="4.5" y="5" width="11" height="1.6" fill="%s"/>'
                       '<rect x="8.5" y="3.5" width="3" height="1.5" fill="%s"/>' % (w, w, w)),
        9: ('#2c80b9', '<circle cx="10" cy="10" r="6" fill="none" stroke="%s" stroke-width="1.6"/>'
                       '<path d="M7 7 L13 13 M13 7 L7 13" stroke="%s" stroke-width="1.6"/>' % (w, w)),
        10: ('#d35400', '<rect x="4" y="4" width="12" height="12" rx="2" fill="none" stroke="%s" stroke-width="1.5"/>'
                        '<path d="M8 12 L12.5 7.5 M9 7.5 L12.5 7.5 L12.5 11" fill="none" stroke="%s" stroke-width="1.6"/>' % (w, w)),
    }


def features(out_dir):
    for tool, (colour, sign) in feature_signs().items():
        body = '<rect x="0.5" y="0.5" width="19" height="19" rx="4" fill="%s"/>%s' % (colour, sign)
        render_gif(svg_doc(20, 20, body, background="#ffffff"), os.path.join(out_dir, "FEATURES_ICON_%d.GIF" % tool))


def badge(path, colour, inner):
    body = ('<circle cx="24" cy="24" r="22" fill="%s"/><circle cx="24" cy="24" r="18" fill="none" '
            'stroke="#ffffff" stroke-width="1.5" stroke-dasharray="3 2"/>%s' % (colour, inner))
    render(svg_doc(48, 48, body), path)


def badges(out_dir):
    badge(os.path.join(out_dir, "BADGE-REPAIRED.PNG"), "#2f8fdf", glyph("wrench", 13, 13, 22, "#ffffff"))
    badge(os.path.join(out_dir, "BADGE-PARTNER.PNG"), "#3aa62e", glyph("ok", 13, 13, 22, "#ffffff"))
    star = []
    for i in range(10):
        a = math.radians(-90 + 36 * i)
        r = 12 if i % 2 == 0 else 5
        star.append((24 + r * math.cos(a), 25 + r * math.sin(a)))
    badge(os.path.join(out_dir, "BADGE-AWARD.PNG"), "#e5a800",
          '<path d="%s" fill="#ffffff"/>' % polygon(star))


def jquery_ui(out_dir):
    render(svg_doc(40, 100, '<rect width="40" height="100" fill="#ffffff" fill-opacity="0.75"/>'),
           os.path.join(out_dir, "UI-BG_FLAT_75_FFFFFF_40X100.PNG"))
    render(svg_doc(1, 100, '<defs><linearGradient id="s" x1="0" y1="0" x2="0" y2="1"><stop offset="0" '
                   'stop-color="#ffffff"/><stop offset="1" stop-color="#cccccc"/></linearGradient></defs>'
                   '<rect width="1" height="100" fill="url(#s)"/>'),
           os.path.join(out_dir, "UI-BG_HIGHLIGHT-SOFT_75_CCCCCC_1X100.PNG"))
    arrows = []
    for i, (pts) in enumerate([((5, 10), (11, 10), (8, 6)), ((5, 6), (11, 6), (8, 10)),
                               ((10, 5), (10, 11), (6, 8)), ((6, 5), (6, 11), (10, 8))]):
        arrows.append('<path transform="translate(%d 0)" d="%s" fill="#222222"/>' % (16 * i, polygon(pts)))
    arrows.append('<g transform="translate(64 0)">%s</g>' % glyph("cancel", 3, 3, 10, "#222222"))
    arrows.append('<g transform="translate(80 0)">%s</g>' % glyph("ok", 3, 3, 10, "#222222"))
    render(svg_doc(256, 240, "".join(arrows)), os.path.join(out_dir, "UI-ICONS_222222_256X240.PNG"))


def toaster_buttons(out_dir):
    def bar(name, top, bottom, border):
        body = ('<defs><linearGradient id="b" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="%s"/>'
                '<stop offset="1" stop-color="%s"/></linearGradient></defs><rect width="8" height="22" fill="url(#b)"/>'
                '<rect width="8" height="1" fill="%s"/>' % (top, bottom, border))
        render_gif(svg_doc(8, 22, body), os.path.join(out_dir, name))

    bar("G_BUTTON_NORMAL.GIF", "#5c9bd6", "#2b6aa6", "#8bbbe6")
    bar("G_BUTTON_HIGHLIGHT.GIF", "#79b3ea", "#3a7fc0", "#a9d0f2")
    bar("G_BUTTON_GREEN_HIGHLIGHT.GIF", "#6fcf5f", "#2e8f24", "#a5e39a")
    bar("G_BUTTON_DISABLED.GIF", "#c4c9ce", "#9aa2a9", "#dde1e4")
    for name, top, bottom in (("G_BUTTON_DROPDOWN.GIF", "#5c9bd6", "#2b6aa6"),
                              ("G_BUTTON_DROPDOWN_HIGHLIGHT.GIF", "#79b3ea", "#3a7fc0")):
        body = ('<defs><linearGradient id="b" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="%s"/>'
                '<stop offset="1" stop-color="%s"/></linearGradient></defs><rect width="14" height="22" fill="url(#b)"/>'
                '<rect width="1" height="22" fill="#1f4f7c"/><path d="M4 9 L10 9 L7 13 Z" fill="#ffffff"/>' % (top, bottom))
        render_gif(svg_doc(14, 22, body), os.path.join(out_dir, name))


def main():
    out = sys.argv[1]
    view = os.path.join(out, "view")
    toaster = os.path.join(out, "toaster")
    os.makedirs(view, exist_ok=True)
    os.makedirs(toaster, exist_ok=True)
    build_font(view)
    logo(os.path.join(view, "NIMBREL-LOGO.PNG"))
    header_bg(os.path.join(view, "HEADER-BG.PNG"))
    gauge_sprite(os.path.join(view, "RAVELIN_GUAGE-SPRITE.PNG"))
    progress_sprite(os.path.join(view, "PROGRESS-SPRITE.PNG"), "#1f78c4", "#6ab6f2")
    progress_sprite(os.path.join(view, "PROGRESS-SPRITE-02.PNG"), "#2e8f24", "#7fd36f")
    loader(os.path.join(view, "LOADER.GIF"), 32)
    loader(os.path.join(view, "LOADER-SMALL.GIF"), 16)
    features(view)
    badges(view)
    jquery_ui(view)
    toaster_buttons(toaster)


if __name__ == "__main__":
    main()
