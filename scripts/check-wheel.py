"""Checks an installed Tavolin: import it, round-trip images through open and
save, and run the command-line tool. `make wheel` runs it in a fresh virtual
environment holding only the repaired wheel; release builds run it as their
test command. Standard library only, any platform; run it from a folder outside
the source tree so that the installed package is the one imported."""

import os
import subprocess
import sys
import tempfile

import Tavolin
from Tavolin.simpleImage_ext import SimpleImage

WIDTH, HEIGHT = 5, 3
PIXELS = bytes((7 * i) % 256 for i in range(WIDTH * HEIGHT * 3))
ALPHA = bytes(range(0, 255, 255 // (WIDTH * HEIGHT)))[: WIDTH * HEIGHT]


def opened(path):
    img = SimpleImage.open(path)  # prints its one report line
    assert img.size == (WIDTH, HEIGHT), img.size
    assert img.pixels == PIXELS, "pixels changed"
    return img


def main():
    sys.stdout.reconfigure(line_buffering=True)  # in order with the tool's own output
    print(f"Tavolin {Tavolin.__version__} from {os.path.dirname(Tavolin.__file__)}")
    with tempfile.TemporaryDirectory() as folder:
        os.chdir(folder)
        SimpleImage(WIDTH, HEIGHT, PIXELS, alpha=ALPHA).save("fresh.png")
        png = opened("fresh.png")
        assert png._alpha == ALPHA, "alpha changed"
        png._putPixel((4, 2), (1, 2, 3))
        png.save("edited.png")
        assert SimpleImage.open("edited.png")._getPixel((4, 2)) == (1, 2, 3)

        SimpleImage(WIDTH, HEIGHT, PIXELS, bmp_header={"xppm": 1000, "yppm": 2000}).save("fresh.bmp")
        bmp = opened("fresh.bmp")
        assert bmp._bmp_header["xppm"] == 1000, bmp._bmp_header
        bmp.save("again.bmp")
        assert open("again.bmp", "rb").read() == open("fresh.bmp", "rb").read()

        tool = [sys.executable, "-m", "Tavolin"]
        subprocess.run([*tool, "convert", "fresh.png", "converted.bmp"], check=True)
        assert opened("converted.bmp").pixels == PIXELS
        refused = subprocess.run([*tool, "convert", "fresh.png", "out.jpg"], capture_output=True, text=True)
        assert refused.returncode == 1 and not os.path.exists("out.jpg"), refused
        subprocess.run([*tool, "info", "fresh.png", "converted.bmp"], check=True)
        os.mkdir("many")
        for name in ("fresh.png", "converted.bmp"):
            os.replace(name, os.path.join("many", name))
        subprocess.run([*tool, "convert", "many", "-o", "out", "--to", "bmp"], check=True)
        assert sorted(os.listdir("out")) == ["converted.bmp", "fresh.bmp"], os.listdir("out")
        assert opened(os.path.join("out", "fresh.bmp")).pixels == PIXELS
        os.chdir(os.path.dirname(folder))
    print("wheel check: ok")


if __name__ == "__main__":
    main()
