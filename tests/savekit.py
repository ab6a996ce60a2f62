"""A small image and the three ways of saving it, shared by the save tests.

W x H pixels of RGB, with ALPHA and FILTERS in the PNG ``rgba_png`` makes;
SAVES maps each kind of save (a fresh PNG, a PNG re-encoded with its chunks,
a BMP) to a call that saves such an image at the path it is given.
"""

import pngkit
from Tavolin.simpleImage_ext import SimpleImage

W, H = 4, 3
RGB = pngkit.photo_like(W, H)
ALPHA = bytes(range(0, 240, 20))
FILTERS = [0, 1, 4]


def rgba_png():
    return pngkit.build_png(
        W, H, RGB, ALPHA, filters=FILTERS, idat_sizes=[20, 10**6],
        before_idat=[(b"tEXt", b"Comment\x00kept")],
    )


SAVES = {
    "png": lambda p: SimpleImage(W, H, RGB).save(p),
    "reencode": lambda p: SimpleImage.open(rgba_png()).save(p),
    "bmp": lambda p: SimpleImage.open(pngkit.build_bmp(W, H, RGB)).save(p),
}
