"""A structure-aware mutation fuzzer for the decoders and the writers.

Inputs start from small valid PNG and BMP files built by pngkit and are
mutated at three levels: raw bytes (flips, overwrites, cuts, splices), PNG
chunks (field values, lengths, order, types, with the CRC recomputed so the
mutation reaches the decoder) and BMP header fields (interesting values). The
writers get random argument lists. Every call must end in a result or in one
of the exceptions the module documents; under the sanitizer build any memory
error stops the process.

Used by tests/test_fuzz.py for a short run and by scripts/fuzz for long ones.
"""

import contextlib
import os
import random
import struct
import tempfile
import zlib

import pngkit
import Tavolin.simpleImage_ext as m
from Tavolin.simpleImage_ext import SimpleImage

# What opening hostile bytes may raise: the module's own refusals and the
# errors of the services it uses.
OPEN_ERRORS = (ValueError, struct.error, zlib.error, OverflowError, MemoryError)
# The writers may also refuse argument types and buffers.
WRITE_ERRORS = OPEN_ERRORS + (TypeError, IndexError, BufferError, OSError)

INTERESTING_32 = [0, 1, 2, 3, 4, 7, 8, 255, 256, 0x7FFF, 0xFFFF, 0x10000, 715827882, 715827883,
                  2**31 - 1, 2**31, 2**32 - 1]


def seeds():
    """Small valid files covering both formats and their variations."""
    rng = random.Random(1)
    files = []
    for width, height, alpha in [(1, 1, False), (3, 2, True), (5, 4, False), (8, 3, True), (0, 2, False)]:
        rgb = rng.randbytes(width * height * 3)
        a = rng.randbytes(width * height) if alpha else None
        filters = [rng.randrange(5) for _ in range(height)]
        files.append(pngkit.build_png(width, height, rgb, a, filters))
        files.append(
            pngkit.build_png(
                width, height, rgb, a, filters, idat_sizes=[3, 5, 1000],
                before_idat=[(b"tEXt", b"k\x00v")], after_idat=[(b"zzZz", b"")],
            )
        )
    for width in (1, 2, 3, 4, 5):
        rgb = rng.randbytes(width * 3 * 3)
        files.append(pngkit.build_bmp(width, 3, rgb))
        files.append(pngkit.build_bmp(width, 3, rgb, top_down=True, pixel_offset=60, xppm=-5))
    return files


# --- mutations ---------------------------------------------------------------


def mutate_bytes(rng, data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        if not data:
            data += rng.randbytes(rng.randint(1, 16))
            continue
        kind = rng.randrange(6)
        at = rng.randrange(len(data))
        if kind == 0:
            data[at] ^= 1 << rng.randrange(8)
        elif kind == 1:
            data[at] = rng.choice([0, 1, 0x7F, 0x80, 0xFF, rng.randrange(256)])
        elif kind == 2:
            del data[at : at + rng.randint(1, 8)]
        elif kind == 3:
            data[at:at] = rng.randbytes(rng.randint(1, 8))
        elif kind == 4:
            data = data[: rng.randrange(len(data) + 1)]
        else:
            end = min(len(data), at + rng.randint(1, 32))
            data[rng.randrange(len(data)) : rng.randrange(len(data))] = data[at:end]
    return bytes(data)


def split_chunks(data):
    """The chunks after the signature as (type, data) pairs, leniently."""
    chunks, at = [], 8
    while at + 8 <= len(data):
        (length,) = struct.unpack(">I", data[at : at + 4])
        kind = data[at + 4 : at + 8]
        body = data[at + 8 : at + 8 + length]
        chunks.append((kind, body))
        at += 12 + length
    return chunks


def mutate_png_chunks(rng, data):
    chunks = split_chunks(data)
    if not chunks:
        return mutate_bytes(rng, data)
    i = rng.randrange(len(chunks))
    kind, body = chunks[i]
    action = rng.randrange(8)
    if action == 0 and kind == b"IHDR" and len(body) == 13:
        fields = list(struct.unpack(">IIBBBBB", body))
        f = rng.randrange(7)
        fields[f] = rng.choice(INTERESTING_32) if f < 2 else rng.choice([0, 1, 2, 3, 4, 6, 8, 16, 255])
        chunks[i] = (kind, struct.pack(">IIBBBBB", *fields))
    elif action == 1 and kind == b"IDAT":
        # Valid compression of mutated scanlines: reaches the row decoder.
        try:
            raw = zlib.decompress(b"".join(b for k, b in chunks if k == b"IDAT"))
        except zlib.error:
            raw = b""
        raw = mutate_bytes(rng, raw) if raw else rng.randbytes(8)
        chunks = [c for c in chunks if c[0] != b"IDAT"]
        chunks.insert(min(i, len(chunks)), (b"IDAT", zlib.compress(raw, rng.choice([0, 1, 9]))))
    elif action == 2:
        chunks[i] = (kind, mutate_bytes(rng, body))
    elif action == 3:
        chunks.insert(rng.randrange(len(chunks) + 1), chunks[i])
    elif action == 4:
        del chunks[i]
    elif action == 5:
        j = rng.randrange(len(chunks))
        chunks[i], chunks[j] = chunks[j], chunks[i]
    elif action == 6:
        chunks[i] = (rng.choice([b"IHDR", b"IDAT", b"IEND", b"tEXt", rng.randbytes(4)]), body)
    else:
        # A length field that lies about the data.
        out = pngkit.png_signature + b"".join(pngkit.chunk(k, b) for k, b in chunks)
        at = 8 + sum(12 + len(b) for _, b in chunks[:i])
        lie = rng.choice(INTERESTING_32)
        return out[:at] + struct.pack(">I", lie) + out[at + 4 :]
    return pngkit.png_signature + b"".join(pngkit.chunk(k, b) for k, b in chunks)


BMP_FIELDS = {  # offset: struct format
    2: "<I", 10: "<I", 14: "<I", 18: "<i", 22: "<i", 26: "<H", 28: "<H", 30: "<I", 34: "<I",
    38: "<i", 42: "<i", 46: "<I", 50: "<I",
}


def mutate_bmp_header(rng, data):
    if len(data) < 54:
        return mutate_bytes(rng, data)
    data = bytearray(data)
    offset = rng.choice(list(BMP_FIELDS))
    fmt = BMP_FIELDS[offset]
    size = struct.calcsize(fmt)
    value = rng.choice(INTERESTING_32 + [-1, -2, -(2**31), 40, 24, 54])
    bits = 8 * size
    data[offset : offset + size] = (value % (1 << bits)).to_bytes(size, "little")
    return bytes(data)


def mutate(rng, data):
    if data[:8] == pngkit.png_signature and rng.random() < 0.6:
        return mutate_png_chunks(rng, data)
    if data[:2] == b"BM" and rng.random() < 0.5:
        return mutate_bmp_header(rng, data)
    return mutate_bytes(rng, data)


# --- oracles -------------------------------------------------------------------


class Finding(Exception):
    """An input that broke a promise of the module (not a documented refusal)."""


def check_open(data, scratch):
    """Opens hostile bytes; a decoded image must be consistent and save back."""
    try:
        img = SimpleImage.open(data)
    except OPEN_ERRORS:
        return False
    w, h = img.size
    if len(img.pixels) != w * h * 3 or (img._alpha is not None and len(img._alpha) != w * h):
        raise Finding(f"inconsistent image {w}x{h} from {data!r}")
    try:
        img.save(scratch)
    except WRITE_ERRORS:
        return True
    try:
        again = SimpleImage.open(scratch)
    except OPEN_ERRORS:
        return True  # e.g. retained chunks without IDAT put the data after IEND
    if again.pixels != img.pixels:
        raise Finding(f"save/reopen changed the pixels of {data!r}")
    return True


def random_buffer(rng, size):
    choice = rng.randrange(7)
    if choice == 0:
        return None
    if choice == 1:
        return bytes(size)
    if choice == 2:
        return bytearray(rng.randbytes(max(0, size + rng.choice([-1, 0, 0, 0, 1]))))
    if choice == 3:
        return memoryview(bytearray(size))
    if choice == 4:
        return list(rng.randbytes(max(0, size)))
    if choice == 5:
        return rng.choice(["text", 5, 3.5, (1, 2)])
    return bytearray(size)


def random_dimension(rng):
    return rng.choice([0, 1, 2, 3, 5, -1, -7, 2**31 - 1, -(2**31), 2**31, 1.5, "2", None, True])


def random_chunks(rng, data):
    chunks = [(k, b, len(b)) for k, b in split_chunks(data)] if data[:8] == pngkit.png_signature else []
    records = [(b"IDAT", None, rng.choice([0, 1, 5, -3, 10**6])) for _ in range(rng.randrange(3))]
    chunks += records
    rng.shuffle(chunks)
    if rng.random() < 0.2:
        chunks.append(rng.choice([(b"IDAT", None), (b"tEXt", "text", 4), (b"IDAT", None, "x"), 7]))
    return rng.choice([chunks, [], None, iter(chunks), tuple(chunks)])


def check_writers(rng, data, scratch):
    """Calls one writer with random arguments; only documented errors may come out."""
    w, h = rng.randrange(4), rng.randrange(4)
    if rng.random() < 0.3:
        w, h = random_dimension(rng), random_dimension(rng)
    n = w * h if isinstance(w, int) and isinstance(h, int) and 0 <= w * h < 100 else 4
    pixels = random_buffer(rng, n * 3)
    alpha = random_buffer(rng, n) if rng.random() < 0.5 else None
    filters = random_buffer(rng, h if isinstance(h, int) and 0 <= h < 100 else 2)
    if isinstance(filters, bytearray) and filters and rng.random() < 0.8:
        filters[:] = bytes(rng.randrange(6) for _ in filters)
    writer = rng.randrange(5)
    try:
        if writer == 0:
            m._writePng(scratch, w, h, pixels, alpha, filters)
        elif writer == 1:
            m._writePngWithChunks(scratch, w, h, pixels, alpha, random_chunks(rng, data), filters)
        elif writer == 2:
            meta = rng.choice([None, {}, {"xppm": rng.choice([-1, 0, 2**32, 1.5, "7"])}, {"clrUsed": 2**32 - 1}])
            m._writeBmp(scratch, w, h, pixels, meta)
        elif writer == 3:
            lengths = [rng.choice([0, 1, 3, -2, 10**9, 2.5]) for _ in range(rng.randrange(5))]
            m._split_idat_payload(rng.choice([data[:50], b"", None, bytearray(3)]), lengths)
        else:
            m._makeChunk(rng.choice([b"IDAT", b"abc", bytearray(b"IDAT")]), rng.choice([data[:40], b"", None]))
    except WRITE_ERRORS:
        pass


def run(count, seed=0, progress=None):
    """Runs `count` inputs (about 4 in 5 opened, 1 in 5 writer calls); returns
    (inputs, opened successfully). Raises Finding on the first broken promise."""
    rng = random.Random(seed)
    corpus = seeds()
    opened = 0
    with tempfile.TemporaryDirectory(dir="/dev/shm" if os.path.isdir("/dev/shm") else None) as folder, \
            open(os.devnull, "w") as null, contextlib.redirect_stdout(null):
        scratch = os.path.join(folder, "out")
        for i in range(count):
            data = rng.choice(corpus)
            for _ in range(rng.randint(1, 3)):
                data = mutate(rng, data)
            if rng.random() < 0.2:
                check_writers(rng, data, scratch)
                continue
            if check_open(data, scratch):
                opened += 1
                if len(corpus) < 400 and rng.random() < 0.05:
                    corpus.append(data)  # decodable mutants seed further mutation
            if progress and i % 100_000 == 0:
                progress(i)
    return count, opened
