"""A small, independent PNG and BMP builder and parser for the tests.

Everything here is plain Python written from the file formats themselves, so
the tests can make exact input files (split image data, extra chunks, odd
filter types, padded or top-down BMPs) and read back what the module writes
without trusting the module's own code. It never imports the extension.

Pixel buffers follow the module's layout: ``rgb`` is width * height * 3 bytes,
R, G, B per pixel, rows from the top; ``alpha`` is None or width * height
bytes in the same pixel order.
"""

import math
import random
import struct
import zlib

png_signature = b"\x89PNG\r\n\x1a\n"


# ---------------------------------------------------------------- PNG ----


def chunk(type, data):
    """One PNG chunk: length, type, data, CRC-32 over type and data."""
    return struct.pack(">I", len(data)) + type + data + struct.pack(">I", zlib.crc32(type + data))


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    if pb <= pc:
        return b
    return c


def _predict(filter_type, left, up, up_left):
    if filter_type == 1:
        return left
    if filter_type == 2:
        return up
    if filter_type == 3:
        return (left + up) // 2
    if filter_type == 4:
        return _paeth(left, up, up_left)
    return 0


def _raw_rows(width, height, rgb, alpha):
    """The unfiltered rows: RGB, or RGBA when an alpha plane is given."""
    if len(rgb) != width * height * 3:
        raise ValueError("rgb must hold width * height * 3 bytes")
    if alpha is None:
        stride = width * 3
        return [bytes(rgb[y * stride : (y + 1) * stride]) for y in range(height)]
    if len(alpha) != width * height:
        raise ValueError("alpha must hold width * height bytes")
    rows = []
    for y in range(height):
        row = bytearray(width * 4)
        for k in range(3):
            row[k::4] = rgb[y * width * 3 + k : (y + 1) * width * 3 : 3]
        row[3::4] = alpha[y * width : (y + 1) * width]
        rows.append(bytes(row))
    return rows


def filter_row(filter_type, row, prev, bpp):
    """Applies one PNG filter to a raw row. Types other than 1..4 (0, or an
    invalid byte such as 5 that a test wants in the file) leave it as is."""
    if filter_type not in (1, 2, 3, 4):
        return bytes(row)
    out = bytearray(len(row))
    for i, value in enumerate(row):
        left = row[i - bpp] if i >= bpp else 0
        up_left = prev[i - bpp] if i >= bpp else 0
        out[i] = (value - _predict(filter_type, left, prev[i], up_left)) & 0xFF
    return bytes(out)


def unfilter_row(filter_type, filtered, prev, bpp):
    """Reverses filter_row for filter types 0..4."""
    if filter_type == 0:
        return bytes(filtered)
    if filter_type not in (1, 2, 3, 4):
        raise ValueError(f"bad filter type {filter_type}")
    recon = bytearray(len(filtered))
    for i, value in enumerate(filtered):
        left = recon[i - bpp] if i >= bpp else 0
        up_left = prev[i - bpp] if i >= bpp else 0
        recon[i] = (value + _predict(filter_type, left, prev[i], up_left)) & 0xFF
    return bytes(recon)


def scanlines(width, height, rgb, alpha=None, filters=None):
    """The uncompressed PNG image data: per row its filter byte, then the
    row filtered with it. ``filters`` gives one type per row (default 0)."""
    filters = [0] * height if filters is None else list(filters)
    if len(filters) != height:
        raise ValueError("need one filter type per row")
    bpp = 3 if alpha is None else 4
    out = bytearray()
    prev = bytes(width * bpp)
    for filter_type, row in zip(filters, _raw_rows(width, height, rgb, alpha)):
        out.append(filter_type)
        out += filter_row(filter_type, row, prev, bpp)
        prev = row
    return bytes(out)


def ihdr_data(width, height, color_type, bit_depth=8, compression=0, filter_method=0, interlace=0):
    return struct.pack(">IIBBBBB", width, height, bit_depth, color_type, compression, filter_method, interlace)


def split_sizes(total, sizes):
    """The piece lengths for cutting ``total`` bytes by ``sizes``: every piece
    but the last has its given size (as far as bytes remain), the last piece
    takes the rest. No sizes means no pieces at all."""
    pieces = []
    left = total
    for size in sizes[:-1]:
        pieces.append(min(size, left))
        left -= pieces[-1]
    if sizes:
        pieces.append(left)
    return pieces


def build_png(
    width,
    height,
    rgb,
    alpha=None,
    filters=None,
    *,
    idat_sizes=None,
    before_idat=(),
    after_idat=(),
    iend=True,
    trailing=b"",
    level=6,
    ihdr=None,
    raw=None,
):
    """A complete PNG file.

    ``ihdr`` replaces the IHDR data (raw bytes, any length); ``raw`` replaces
    the uncompressed image data built by scanlines(). ``before_idat`` and
    ``after_idat`` are (type, data) chunks placed around the image data, which
    is cut into IDAT chunks by split_sizes(``idat_sizes``) (default: one IDAT;
    an empty list: no IDAT). ``trailing`` bytes follow the last chunk.
    """
    if ihdr is None:
        ihdr = ihdr_data(width, height, 2 if alpha is None else 6)
    if raw is None:
        raw = scanlines(width, height, rgb, alpha, filters)
    compressed = zlib.compress(raw, level)
    sizes = [len(compressed)] if idat_sizes is None else split_sizes(len(compressed), list(idat_sizes))

    out = bytearray(png_signature)
    out += chunk(b"IHDR", ihdr)
    for chunk_type, data in before_idat:
        out += chunk(chunk_type, data)
    offset = 0
    for size in sizes:
        out += chunk(b"IDAT", compressed[offset : offset + size])
        offset += size
    for chunk_type, data in after_idat:
        out += chunk(chunk_type, data)
    if iend:
        out += chunk(b"IEND", b"")
    return bytes(out + trailing)


def parse_chunks(data):
    """The (type, data) chunks of a PNG file, checking the signature, every
    length and CRC; stops after IEND (anything behind it is ignored) or at the
    end of the data."""
    if data[:8] != png_signature:
        raise ValueError("not a PNG signature")
    chunks = []
    pos = 8
    while pos < len(data):
        if pos + 8 > len(data):
            raise ValueError("truncated chunk header")
        (length,) = struct.unpack_from(">I", data, pos)
        chunk_type = data[pos + 4 : pos + 8]
        body = data[pos + 8 : pos + 8 + length]
        crc = data[pos + 8 + length : pos + 12 + length]
        if len(body) != length or len(crc) != 4:
            raise ValueError(f"truncated {chunk_type!r} chunk")
        if struct.unpack(">I", crc)[0] != zlib.crc32(chunk_type + body):
            raise ValueError(f"CRC mismatch in {chunk_type!r} chunk")
        chunks.append((chunk_type, body))
        pos += 12 + length
        if chunk_type == b"IEND":
            break
    return chunks


def decode_png(data):
    """Decodes an 8-bit, non-interlaced RGB or RGBA PNG.

    Returns a dict: width, height, color_type, filters (one type per row),
    rgb (bytes), alpha (bytes, or None for RGB), idat_sizes, chunk_types and
    chunks (the (type, data) list of parse_chunks).
    """
    chunks = parse_chunks(data)
    headers = [body for chunk_type, body in chunks if chunk_type == b"IHDR"]
    if len(headers) != 1:
        raise ValueError("need exactly one IHDR")
    width, height, bit_depth, color_type, compression, filter_method, interlace = struct.unpack(
        ">IIBBBBB", headers[0]
    )
    if bit_depth != 8 or color_type not in (2, 6) or (compression, filter_method, interlace) != (0, 0, 0):
        raise ValueError("only 8-bit non-interlaced RGB/RGBA is supported")
    idat = [body for chunk_type, body in chunks if chunk_type == b"IDAT"]
    raw = zlib.decompress(b"".join(idat))
    bpp = 3 if color_type == 2 else 4
    stride = width * bpp
    if len(raw) != height * (stride + 1):
        raise ValueError("image data has the wrong length")

    filters = []
    rgb = bytearray()
    alpha = bytearray() if bpp == 4 else None
    prev = bytes(stride)
    for y in range(height):
        start = y * (stride + 1)
        filters.append(raw[start])
        row = unfilter_row(raw[start], raw[start + 1 : start + 1 + stride], prev, bpp)
        if alpha is None:
            rgb += row
        else:
            pixels = bytearray(width * 3)
            for k in range(3):
                pixels[k::3] = row[k::4]
            rgb += pixels
            alpha += row[3::4]
        prev = row
    return {
        "width": width,
        "height": height,
        "color_type": color_type,
        "filters": filters,
        "rgb": bytes(rgb),
        "alpha": None if alpha is None else bytes(alpha),
        "idat_sizes": [len(body) for body in idat],
        "chunk_types": [chunk_type for chunk_type, _ in chunks],
        "chunks": chunks,
    }


# ---------------------------------------------------------------- BMP ----


def bmp_row_stride(width):
    """Bytes per BMP row: three per pixel, padded to a multiple of four."""
    return (3 * width + 3) // 4 * 4


def _swap_triples(row):
    """RGB <-> BGR for a row of 3-byte pixels."""
    out = bytearray(len(row))
    out[0::3] = row[2::3]
    out[1::3] = row[1::3]
    out[2::3] = row[0::3]
    return bytes(out)


def build_bmp(
    width,
    height,
    rgb,
    *,
    top_down=False,
    pixel_offset=54,
    xppm=2835,
    yppm=2835,
    clr_used=0,
    clr_important=0,
    pad_byte=0,
):
    """An uncompressed 24-bit BMP with a 40-byte info header. Rows are stored
    bottom-up (positive height) or, with ``top_down``, top-down (negative
    height); ``pixel_offset`` above 54 puts filler bytes before the pixels;
    each row's padding bytes hold ``pad_byte``."""
    if len(rgb) != width * height * 3:
        raise ValueError("rgb must hold width * height * 3 bytes")
    if pixel_offset < 54:
        raise ValueError("the pixel array cannot start inside the headers")
    pad = bytes([pad_byte]) * (bmp_row_stride(width) - 3 * width)
    rows = [_swap_triples(rgb[y * width * 3 : (y + 1) * width * 3]) + pad for y in range(height)]
    if not top_down:
        rows.reverse()
    pixels = b"".join(rows)
    file_header = b"BM" + struct.pack("<IHHI", pixel_offset + len(pixels), 0, 0, pixel_offset)
    info_header = struct.pack(
        "<IiiHHIIiiII",
        40,
        width,
        -height if top_down else height,
        1,
        24,
        0,
        len(pixels),
        xppm,
        yppm,
        clr_used,
        clr_important,
    )
    return file_header + info_header + bytes(pixel_offset - 54) + pixels


def parse_bmp(data):
    """Reads a 24-bit uncompressed BMP with a 40-byte info header.

    Returns the header fields as stored (height keeps its sign), plus
    abs_height, top_down, rgb (rows from the top, R, G, B) and padding (the
    pad bytes of all rows, in file order).
    """
    if data[:2] != b"BM":
        raise ValueError("not a BMP")
    file_size, reserved1, reserved2, pixel_offset = struct.unpack_from("<IHHI", data, 2)
    (dib_size,) = struct.unpack_from("<I", data, 14)
    if dib_size != 40:
        raise ValueError("not a 40-byte info header")
    fields = struct.unpack_from("<iiHHIIiiII", data, 18)
    width, height, planes, bit_count, compression, image_size, xppm, yppm, clr_used, clr_important = fields
    if (planes, bit_count, compression) != (1, 24, 0):
        raise ValueError("not an uncompressed 24-bit BMP")
    abs_height = abs(height)
    stride = bmp_row_stride(width)
    if pixel_offset + stride * abs_height > len(data):
        raise ValueError("pixel data is truncated")
    file_rows = [data[pixel_offset + r * stride : pixel_offset + (r + 1) * stride] for r in range(abs_height)]
    picture_rows = file_rows if height < 0 else file_rows[::-1]
    return {
        "file_size": file_size,
        "reserved": (reserved1, reserved2),
        "pixel_offset": pixel_offset,
        "dib_size": dib_size,
        "width": width,
        "height": height,
        "abs_height": abs_height,
        "top_down": height < 0,
        "planes": planes,
        "bit_count": bit_count,
        "compression": compression,
        "image_size": image_size,
        "xppm": xppm,
        "yppm": yppm,
        "clr_used": clr_used,
        "clr_important": clr_important,
        "rgb": b"".join(_swap_triples(row[: 3 * width]) for row in picture_rows),
        "padding": b"".join(row[3 * width :] for row in file_rows),
    }


# ------------------------------------------------------------ samples ----


def photo_like(width, height, seed=0):
    """Deterministic photo-like RGB samples: smooth horizontal, vertical and
    diagonal waves per channel plus mild noise.

    Fast enough for multi-megapixel images in pure Python: the four parts are
    built as whole byte strings and added as big integers, one byte per lane.
    Their maxima (80 + 80 + 63 + 15) stay below 256, so no lane carries into
    the next.
    """
    n = width * height * 3
    if n == 0:
        return b""
    rng = random.Random(seed)

    def wave(length, amplitude):
        # One smooth wave per channel, interleaved as R, G, B.
        params = [(rng.uniform(0.5, 3.0), rng.uniform(0, 2 * math.pi)) for _ in range(3)]
        out = bytearray(length * 3)
        for i in range(length):
            for k, (cycles, phase) in enumerate(params):
                s = math.sin(2 * math.pi * cycles * i / max(length, 1) + phase)
                out[i * 3 + k] = round(amplitude * (1 + s) / 2)
        return bytes(out)

    across = wave(width, 80)
    down = wave(height, 80)
    diagonal = wave(width + height, 63)
    noise = rng.randbytes(n).translate(bytes(v >> 4 for v in range(256)))

    row_part = across * height
    column_part = b"".join(down[y * 3 : y * 3 + 3] * width for y in range(height))
    diagonal_part = b"".join(diagonal[y * 3 : (y + width) * 3] for y in range(height))
    total = sum(int.from_bytes(part, "little") for part in (row_part, column_part, diagonal_part, noise))
    return total.to_bytes(n, "little")
