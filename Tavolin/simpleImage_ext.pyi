"""Type information for the compiled module Tavolin.simpleImage_ext."""

import os
import struct as struct
import zlib as zlib
from collections.abc import Buffer, Collection, Iterable, Mapping
from io import BytesIO as BytesIO
from pathlib import Path as Path
from typing import List as List
from typing import NoReturn, Protocol, Self, SupportsInt, TypeAlias, TypeVar, overload
from typing import Sequence as Sequence
from typing import Tuple as Tuple
from typing import Union as Union

from _typeshed import ConvertibleToInt, SupportsKeysAndGetItem
from typing_extensions import disjoint_base

# --- helper types (stub only; none of these names exists at run time) ---------

class _Reader(Protocol):
    def read(self, n: int, /) -> bytes: ...

class _SeekableReader(_Reader, Protocol):
    def seek(self, offset: int, /) -> object: ...

# Sample data, alpha planes and filter types: anything with a length that
# bytearray() accepts (bytes, bytearray, memoryview, array('B'), a list of ints).
_ByteData: TypeAlias = Buffer | Sequence[int]

# Where the writers write: whatever the built-in open() takes as a file name.
_WritePath: TypeAlias = str | bytes | os.PathLike[str] | os.PathLike[bytes]

# One retained PNG chunk: (type, data, data length); IDAT records hold None as data.
_ChunkRecord: TypeAlias = tuple[bytes, bytes | None, int]

# The decoders' result: width, height, RGB samples, channel count (3 or 4),
# alpha plane, retained PNG chunks, BMP header values, PNG filter types.
_DecoderResult: TypeAlias = tuple[
    int,
    int,
    bytearray,
    int,
    bytearray | None,
    list[_ChunkRecord] | None,
    dict[str, int] | None,
    bytearray | None,
]

_ImageT = TypeVar("_ImageT", bound=SimpleImage)

# --- the module namespace -----------------------------------------------------

PNG_SIGNATURE: bytes
ImageInput: TypeAlias = Union[str, Path, bytes, bytearray, SimpleImage]

def _readChunk(stream: _Reader) -> tuple[bytes, bytes]:
    """Read one chunk and check its CRC; (b"", b"") at a clean end of the stream."""

def _makeChunk(chunkType: bytes, data: bytes) -> bytes:
    """Both arguments must be exactly bytes (bytearray and subclasses are refused)."""

def _writePng(
    path: _WritePath,
    width: SupportsInt,
    height: SupportsInt,
    pixels: _ByteData,
    alpha: Buffer | None = None,
    filter_types: Buffer | None = None,
) -> None:
    """alpha and filter_types must be writable byte buffers (a bytearray, not bytes)."""

def _split_idat_payload(data: bytes, lengths: list[int]) -> list[bytes]:
    """data must be exactly bytes and lengths exactly a list."""

def _writePngWithChunks(
    path: _WritePath,
    width: SupportsInt,
    height: SupportsInt,
    pixels: _ByteData,
    alpha: Buffer | None,
    chunks: Collection[_ChunkRecord] | None,
    filter_types: Buffer | None = None,
) -> None:
    """chunks is walked twice: pass a list, not an iterator. Empty or None writes a new PNG."""

def _writeBmp(
    path: _WritePath,
    width: SupportsInt,
    height: SupportsInt,
    pixels: _ByteData,
    meta: Mapping[str, ConvertibleToInt] | None = None,
) -> None: ...

# A native type with its own instance layout: it cannot be combined with another
# such base (for example bytes or int) in one class.
@disjoint_base
class SimpleImage:
    def __new__(
        cls,
        width: SupportsInt,
        height: SupportsInt,
        pixels: _ByteData,
        alpha: _ByteData | None = None,
        png_chunks: Iterable[_ChunkRecord] | None = None,
        bmp_header: SupportsKeysAndGetItem[str, int] | Iterable[tuple[str, int]] | None = None,
        png_filters: _ByteData | None = None,
    ) -> Self: ...
    @property
    def size(self) -> tuple[int, int]: ...
    @property
    def width(self) -> int: ...
    @width.setter
    def width(self, value: SupportsInt) -> None: ...
    @property
    def height(self) -> int: ...
    @height.setter
    def height(self, value: SupportsInt) -> None: ...
    @property
    def pixels(self) -> bytearray | None: ...
    @pixels.setter
    def pixels(self, value: bytearray | None) -> None: ...
    @pixels.deleter
    def pixels(self) -> None: ...
    # The retained data below is what the constructor and the decoders store;
    # assignment stores any object unchecked, and deletion sets the field to None.
    @property
    def _alpha(self) -> bytearray | None: ...
    @_alpha.setter
    def _alpha(self, value: object) -> None: ...
    @_alpha.deleter
    def _alpha(self) -> None: ...
    @property
    def _png_chunks(self) -> list[_ChunkRecord] | None: ...
    @_png_chunks.setter
    def _png_chunks(self, value: object) -> None: ...
    @_png_chunks.deleter
    def _png_chunks(self) -> None: ...
    @property
    def _png_filters(self) -> bytearray | None: ...
    @_png_filters.setter
    def _png_filters(self, value: object) -> None: ...
    @_png_filters.deleter
    def _png_filters(self) -> None: ...
    @property
    def _bmp_header(self) -> dict[str, int] | None: ...
    @_bmp_header.setter
    def _bmp_header(self, value: object) -> None: ...
    @_bmp_header.deleter
    def _bmp_header(self) -> None: ...
    def __reduce__(self) -> NoReturn:
        """Always raises TypeError: images cannot be pickled; use _copy()."""

    def __setstate__(self, state: object) -> NoReturn: ...
    @staticmethod
    def _streamToImage(stream: _SeekableReader) -> _DecoderResult: ...
    @overload
    @classmethod
    def open(cls, source: _ImageT) -> _ImageT:
        """An image given as the source is returned as it is."""

    @overload
    @classmethod
    def open(cls, source: str | Path | bytes | bytearray) -> Self: ...
    def _getPixel(self, coords: tuple[int, int]) -> tuple[int, int, int]:
        """coords must be exactly a tuple (a named tuple is refused)."""

    def _putPixel(self, coords: tuple[int, int], value: Iterable[ConvertibleToInt]) -> None:
        """value yields exactly three items, each converted with int() and stored modulo 256."""

    def _copy(self) -> SimpleImage:
        """Always a plain SimpleImage, also for an instance of a subclass."""

    def save(self, path: str) -> None:
        """path must be exactly a str; the format follows the retained data, not the name."""
