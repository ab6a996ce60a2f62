"""The kinds of PNG that people have, made by real encoders, for bench/goals.py.

- screenshot-like: a desktop of windows (title bars with gradients, lines of
  antialiased text, buttons, flat panels), 2560 x 1440, RGB and RGBA (a window
  shot: opaque, with a soft shadow fading to transparent), written by Pillow
  and, where ImageMagick is installed, by its convert;
- flat art: diagrams and flat shapes in few colours, written by libpng with
  filter None for every row (imagecodecs.png_encode, else cv2.imencode);
- icons: small flat shapes with smooth (antialiased) edges, 16 to 48 px,
  mostly RGBA, each file under 1 KB, written by Pillow with the chunks real
  icons carry: IHDR sBIT IDAT IEND, some with tEXt and pHYs;
- a 1 x 1 PNG written by Pillow.
"""

import io
import random
import shutil
import subprocess

from PIL import Image, ImageDraw, ImageFont, PngImagePlugin

from _common import photo_like

WORDS = ("file edit view window help open save close print the a of and to in is for image png "
         "pixel row chunk filter layer brush select crop resize colour alpha export import "
         "settings preferences terminal build test error warning ok cancel apply").split()


def _text_line(rng):
    return " ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 14)))


def _gradient(draw, box, top, bottom, horizontal=False):
    x0, y0, x1, y1 = box
    steps = (x1 - x0) if horizontal else (y1 - y0)
    for i in range(max(steps, 1)):
        t = i / max(steps - 1, 1)
        colour = tuple(round(a + (b - a) * t) for a, b in zip(top, bottom))
        if horizontal:
            draw.line([(x0 + i, y0), (x0 + i, y1)], fill=colour)
        else:
            draw.line([(x0, y0 + i), (x1, y0 + i)], fill=colour)


def screenshot_like(width, height, alpha=False, seed=0):
    """A desktop of overlapping windows; with alpha, a window shot: the desktop
    opaque inside a 40 px border whose shadow fades to transparent."""
    rng = random.Random(seed)
    image = Image.new("RGB", (width, height))
    draw = ImageDraw.Draw(image)
    _gradient(draw, (0, 0, width, height), (38, 70, 120), (12, 24, 48))  # the desktop
    font = ImageFont.load_default(size=14)
    small = ImageFont.load_default(size=12)
    # A panel along the top with a clock and a few buttons.
    draw.rectangle((0, 0, width, 30), fill=(32, 32, 36))
    for i in range(8):
        draw.rounded_rectangle((10 + i * 110, 4, 110 + i * 110, 26), 6, fill=(60, 60, 66))
        draw.text((22 + i * 110, 8), rng.choice(WORDS).title(), font=small, fill=(220, 220, 220))
    draw.text((width - 90, 8), "12:34", font=font, fill=(240, 240, 240))
    for window in range(12):
        w, h = rng.randint(width // 4, width // 2), rng.randint(height // 4, height * 2 // 3)
        x, y = rng.randint(0, width - w), rng.randint(40, height - h)
        draw.rectangle((x - 1, y - 1, x + w, y + h), fill=(90, 90, 90))
        draw.rectangle((x, y, x + w - 1, y + h - 1), fill=rng.choice([(250, 250, 250), (40, 42, 48), (236, 236, 240)]))
        dark = image.getpixel((x + 2, y + 40))[0] < 128
        _gradient(draw, (x, y, x + w - 1, y + 28), (70, 110, 170), (120, 160, 220), horizontal=True)
        draw.text((x + 12, y + 7), _text_line(rng)[:40], font=font, fill=(255, 255, 255))
        for k, colour in enumerate([(230, 80, 70), (240, 190, 60), (90, 200, 90)]):
            draw.ellipse((x + w - 70 + k * 20, y + 8, x + w - 56 + k * 20, y + 22), fill=colour)
        ink = (220, 220, 220) if dark else (30, 30, 30)
        side = rng.random() < 0.5
        left = x + (200 if side else 12)
        if side:  # a sidebar of entries
            draw.rectangle((x, y + 29, x + 190, y + h - 1), fill=(225, 228, 235) if not dark else (50, 52, 60))
            for line_y in range(y + 40, y + h - 20, 24):
                draw.text((x + 14, line_y), rng.choice(WORDS), font=font, fill=ink)
        for line_y in range(y + 40, y + h - 30, 19):
            if rng.random() < 0.12:
                continue  # a blank line
            indent = rng.choice([0, 0, 0, 24, 48])
            draw.text((left + indent, line_y), _text_line(rng), font=font,
                      fill=ink if rng.random() < 0.85 else (180, 60, 40))
        for k in range(rng.randint(1, 3)):  # buttons
            bx = x + w - 110 * (k + 1)
            draw.rounded_rectangle((bx, y + h - 34, bx + 96, y + h - 8), 5, fill=(70, 120, 200), outline=(40, 80, 160))
            draw.text((bx + 22, y + h - 28), rng.choice(["OK", "Cancel", "Apply", "Save"]), font=font, fill=(255, 255, 255))
    for k in range(1):  # an image viewer on top, a photo in it
        pw, ph = 480, 300
        x, y = rng.randint(0, width - pw - 20), rng.randint(40, height - ph - 60)
        draw.rectangle((x - 1, y - 1, x + pw + 20, y + ph + 50), fill=(90, 90, 90))
        draw.rectangle((x, y, x + pw + 19, y + ph + 49), fill=(30, 30, 30))
        _gradient(draw, (x, y, x + pw + 19, y + 28), (70, 110, 170), (120, 160, 220), horizontal=True)
        draw.text((x + 12, y + 7), f"photo-{k}.jpg", font=font, fill=(255, 255, 255))
        image.paste(Image.frombytes("RGB", (pw, ph), photo_like(pw, ph, seed=k)), (x + 10, y + 38))
    if not alpha:
        return image
    # A window shot: the picture inset by 40 px, a shadow around it.
    mask = Image.new("L", (width, height), 0)
    mdraw = ImageDraw.Draw(mask)
    border = 40
    for i in range(border):
        mdraw.rounded_rectangle((i, i, width - 1 - i, height - 1 - i), border - i // 2, fill=round(90 * (i / border) ** 2))
    mdraw.rectangle((border, border, width - 1 - border, height - 1 - border), fill=255)
    shadow = Image.new("RGB", (width, height), (0, 0, 0))
    shadow.paste(image.crop((border, border, width - border, height - border)), (border, border))
    shadow.putalpha(mask)
    return shadow


def flat_art(width, height, alpha=False, seed=0):
    """A diagram: boxes, circles, arrows and labels in a few colours, no
    antialiasing; with alpha, on a transparent background."""
    rng = random.Random(seed)
    mode = "RGBA" if alpha else "RGB"
    background = (0, 0, 0, 0) if alpha else (255, 255, 255)
    image = Image.new(mode, (width, height), background)
    draw = ImageDraw.Draw(image)
    palette = [(231, 76, 60), (52, 152, 219), (46, 204, 113), (241, 196, 15), (155, 89, 182), (52, 73, 94)]
    font = ImageFont.load_default(size=24)
    boxes = []
    for _ in range(30):
        w, h = rng.randint(120, 420), rng.randint(80, 300)
        x, y = rng.randint(0, width - w), rng.randint(0, height - h)
        colour = rng.choice(palette)
        if rng.random() < 0.3:
            draw.ellipse((x, y, x + w, y + h), fill=colour + ((255,) if alpha else ()))
        else:
            draw.rectangle((x, y, x + w, y + h), fill=colour + ((255,) if alpha else ()), outline=(0, 0, 0) + ((255,) if alpha else ()), width=3)
        boxes.append((x + w // 2, y + h // 2))
        draw.text((x + 10, y + 10), rng.choice(WORDS).upper(), font=font, fill=(255, 255, 255) + ((255,) if alpha else ()))
    for (x0, y0), (x1, y1) in zip(boxes, boxes[1:]):
        draw.line([(x0, y0), (x1, y0), (x1, y1)], fill=(20, 20, 20) + ((255,) if alpha else ()), width=4)
    return image


def pillow_png(image, **options):
    buffer = io.BytesIO()
    image.save(buffer, "PNG", **options)
    return buffer.getvalue()


def imagemagick():
    """The command of ImageMagick's convert, or None: a `convert` on the path
    that says it is ImageMagick."""
    for name in ("convert-im6.q16", "magick", "convert"):
        command = shutil.which(name)
        if command is None:
            continue
        try:
            out = subprocess.run([command, "-version"], capture_output=True, text=True, timeout=30)
        except (OSError, subprocess.SubprocessError):
            continue
        if out.returncode == 0 and "ImageMagick" in out.stdout:
            return command
    return None


def imagemagick_png(command, image):
    """The PNG ImageMagick's convert writes from the raw samples: PNG24 (RGB)
    or PNG32 (RGBA), so that it does not turn the image into a palette one."""
    raw, out = ("rgba", "PNG32") if image.mode == "RGBA" else ("rgb", "PNG24")
    result = subprocess.run(
        [command, "-size", f"{image.width}x{image.height}", "-depth", "8", f"{raw}:-", f"{out}:-"],
        input=image.tobytes(), capture_output=True, check=True,
    )
    return result.stdout


def flat_art_png(image, imagecodecs=None, cv2=None):
    """(PNG bytes with filter None on every row, writer) from libpng."""
    import numpy as np

    array = np.asarray(image)
    if imagecodecs is not None:
        return (imagecodecs.png_encode(array, level=6, filter=imagecodecs.PNG.FILTER.NONE),
                "libpng (imagecodecs.png_encode, filter None)")
    if cv2 is not None:
        order = [2, 1, 0, 3][: array.shape[2]]
        ok, encoded = cv2.imencode(".png", array[..., order],
                                   [cv2.IMWRITE_PNG_COMPRESSION, 6, cv2.IMWRITE_PNG_FILTER, cv2.IMWRITE_PNG_FILTER_NONE])
        assert ok
        return encoded.tobytes(), "libpng (cv2.imencode, filter None)"
    return None, None


def icon(rng, size, alpha):
    """A flat shape with smooth edges: drawn four times larger, then scaled down."""
    big = size * 4
    mode = "RGBA" if alpha else "RGB"
    image = Image.new(mode, (big, big), (0, 0, 0, 0) if alpha else (255, 255, 255))
    draw = ImageDraw.Draw(image)
    colour = tuple(rng.randrange(256) for _ in range(3)) + ((255,) if alpha else ())
    inner = tuple(min(255, c + 90) for c in colour[:3]) + ((255,) if alpha else ())
    margin = big // 8
    shape = rng.randrange(3)
    box = (margin, margin, big - margin, big - margin)
    if shape == 0:
        draw.ellipse(box, fill=colour)
    elif shape == 1:
        draw.rounded_rectangle(box, big // 6, fill=colour)
    else:
        draw.polygon([(big // 2, margin), (big - margin, big - margin), (margin, big - margin)], fill=colour)
    c = big // 2
    r = big // 6
    draw.ellipse((c - r, c - r, c + r, c + r), fill=inner)
    return image.resize((size, size), Image.LANCZOS)


def icon_pngs(count=1000, seed=0):
    """`count` icon files: 16 to 48 px, 85 % RGBA, each under 1 KB; every one
    carries sBIT, some a tEXt and some a pHYs chunk (Pillow writes them)."""
    rng = random.Random(seed)
    files = []
    while len(files) < count:
        size = rng.choice([16, 16, 22, 24, 24, 32, 32, 48])
        alpha = rng.random() < 0.85
        image = icon(rng, size, alpha)
        info = PngImagePlugin.PngInfo()
        info.add(b"sBIT", bytes([8] * (4 if alpha else 3)))
        if rng.random() < 0.3:
            info.add_text("Software", "www.inkscape.org")
        options = {"pnginfo": info}
        if rng.random() < 0.4:
            options["dpi"] = (96, 96)
        data = pillow_png(image, **options)
        if len(data) < 1024:
            files.append(data)
    return files


def one_by_one():
    return pillow_png(Image.new("RGB", (1, 1), (200, 100, 50)))
