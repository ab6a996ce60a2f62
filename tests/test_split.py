"""_split_idat_payload: cutting a compressed stream to a list of IDAT sizes."""

import inspect

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from Tavolin.simpleImage_ext import _split_idat_payload

TEN = bytes(range(10))


def test_introspection():
    assert _split_idat_payload.__defaults__ is None
    assert _split_idat_payload.__annotations__ == {}
    assert str(inspect.signature(_split_idat_payload)) == "(data, lengths)"


@pytest.mark.parametrize(
    "data, lengths, pieces",
    [
        (TEN, [4, 4, 2], [(0, 4), (4, 8), (8, 10)]),
        # The last size takes the surplus.
        (TEN, [4, 4], [(0, 4), (4, 10)]),
        # A non-positive last size is skipped; the rest becomes one more piece.
        (TEN, [4, 0], [(0, 4), (4, 10)]),
        (TEN, [4, 4, -1], [(0, 4), (4, 8), (8, 10)]),
        # The payload runs out: cut short, later sizes dropped.
        (TEN, [8, 8, 8], [(0, 8), (8, 10)]),
        (TEN, [3, 20, 3], [(0, 3), (3, 10)]),
        (TEN, [10, 5], [(0, 10)]),
        (TEN, [0, -5, 10], [(0, 10)]),
        (TEN, [], [(0, 10)]),
        (TEN, [2**70], [(0, 10)]),
        (TEN, [2**70, 1], [(0, 10)]),
        # An empty payload gives no piece at all, whatever the sizes.
        (b"", [], []),
        (b"", [4, 4], []),
        (b"", [0], []),
    ],
)
def test_cases(data, lengths, pieces):
    before = list(lengths)
    result = _split_idat_payload(data, lengths)
    assert type(result) is list
    assert result == [data[a:b] for a, b in pieces]
    assert all(type(piece) is bytes for piece in result)
    assert lengths == before


@settings(max_examples=300, deadline=None)
@given(data=st.binary(max_size=64), lengths=st.lists(st.integers(-3, 40), max_size=8))
def test_pieces_rebuild_the_payload_and_follow_the_sizes(data, lengths):
    result = _split_idat_payload(data, lengths)
    assert b"".join(result) == data
    assert all(result)  # no empty piece
    positive = [n for n in lengths if n > 0]
    # Every piece but the last has the size asked for it; at most one extra piece.
    assert [len(p) for p in result[:-1]] == positive[: max(len(result) - 1, 0)]
    assert len(result) <= len(positive) + 1


def test_keywords():
    assert _split_idat_payload(lengths=[4], data=TEN) == [TEN]


class Bytes(bytes):
    pass


class List(list):
    pass


@pytest.mark.parametrize(
    "args, kwargs, message, noted",
    [
        ((TEN,), {}, "_split_idat_payload() takes exactly 2 positional arguments (1 given)", False),
        ((TEN, [], 1), {}, "_split_idat_payload() takes exactly 2 positional arguments (3 given)", False),
        ((TEN, []), {"bogus": 1}, "_split_idat_payload() got an unexpected keyword argument 'bogus'", False),
        ((TEN, []), {"data": TEN}, "_split_idat_payload() got multiple values for keyword argument 'data'", False),
        ((bytearray(TEN), [4]), {}, "Argument 'data' has incorrect type (expected bytes, got bytearray)", False),
        ((memoryview(TEN), [4]), {}, "Argument 'data' has incorrect type (expected bytes, got memoryview)", False),
        # data is checked before lengths.
        ((bytearray(TEN), (4,)), {}, "Argument 'data' has incorrect type (expected bytes, got bytearray)", False),
        ((TEN, (4,)), {}, "Argument 'lengths' has incorrect type (expected list, got tuple)", False),
        ((Bytes(TEN), [4]), {}, "Argument 'data' has incorrect type (expected bytes, got Bytes)", True),
        ((TEN, List([4])), {}, "Argument 'lengths' has incorrect type (expected list, got List)", True),
        # None passes the type test and fails when measured.
        ((None, [4]), {}, "object of type 'NoneType' has no len()", False),
        ((TEN, None), {}, "object of type 'NoneType' has no len()", False),
        ((None, (4,)), {}, "Argument 'lengths' has incorrect type (expected list, got tuple)", False),
        ((TEN, [4, "x"]), {}, "'<=' not supported between instances of 'str' and 'int'", False),
    ],
)
def test_refusals(args, kwargs, message, noted):
    with pytest.raises(TypeError) as info:
        _split_idat_payload(*args, **kwargs)
    assert str(info.value) == message
    notes = getattr(info.value, "__notes__", [])
    if noted:
        assert len(notes) == 1 and "ubclass" in notes[0]
    else:
        assert notes == []


def test_a_non_integer_slice_bound_is_refused():
    with pytest.raises(TypeError):
        _split_idat_payload(TEN, [4.0, 4])
