import numpy as np
import pytest

from tallowmere.functions.reductions import _ringsum as ringsum_mod
from tallowmere.functions.reductions import _savepoint_values as sv

POLY = 0x42F0E1EBA9EA3693
MASK = (1 << 64) - 1


def bitwise_ringsum(data):
    """Independent bit-at-a-time form of the same right-shifting CRC."""
    c = MASK
    for b in bytes(data):
        c ^= b
        for _ in range(8):
            c = (c >> 1) ^ POLY if c & 1 else c >> 1
    return c ^ MASK


def test_table_is_built_on_first_use_and_kept():
    if ringsum_mod._RINGSUM_TABLE is None:
        ringsum_mod._ringsum(b"")
    table = ringsum_mod._RINGSUM_TABLE
    assert isinstance(table, list) and len(table) == 256
    assert table[0] == 0 and table[128] == POLY == ringsum_mod._RINGSUM_POLY
    assert all(0 <= v < 2**63 for v in table)
    ringsum_mod._build_ringsum_table()
    assert ringsum_mod._RINGSUM_TABLE is table


@pytest.mark.parametrize(
    "data, expected",
    [
        (b"", 0),
        (b"123456789", 0xB86883E6FA710A9F),
        (b"\x00", 0xEB16D7A787B7FAA0),
        (b"abc", 0xE11E20057089DB01),
    ],
)
def test_check_values(data, expected):
    assert ringsum_mod._ringsum(data) == expected == bitwise_ringsum(data)


@pytest.mark.parametrize("size", [1, 7, 8, 9, 63, 1000, 70001])
def test_random_bytes_match_bitwise_form(size):
    data = np.random.default_rng(size).integers(0, 256, size, dtype=np.uint8).tobytes()
    got = ringsum_mod._ringsum(data)
    assert got == bitwise_ringsum(data)
    assert got >> 63 == 1  # the top bit is set for every non-empty input


@pytest.mark.parametrize(
    "make", [bytearray, lambda b: memoryview(b), list, tuple, lambda b: np.frombuffer(b, np.uint8).astype(np.int64)]
)
def test_any_byte_sequence_gives_the_bytes_checksum(make):
    data = b"checkpoint payload \x00\xff"
    assert ringsum_mod._ringsum(data=make(data)) == bitwise_ringsum(data)


def test_strided_byte_view():
    data = bytes(range(40))
    assert ringsum_mod._ringsum(memoryview(data)[::3]) == bitwise_ringsum(data[::3])


def test_float_items_are_truncated():
    assert ringsum_mod._ringsum([49.9, 50.2]) == ringsum_mod._ringsum(b"12")


@pytest.mark.parametrize(
    "data, exc, message",
    [
        ([-1], OverflowError, "can't convert negative value to unsigned char"),
        ([256], OverflowError, "value too large to convert to unsigned char"),
        ([1, "x"], TypeError, "an integer is required"),
        (5, TypeError, None),
    ],
)
def test_bad_items(data, exc, message):
    with pytest.raises(exc) as info:
        ringsum_mod._ringsum(data)
    if message:
        assert str(info.value) == message


def test_checkpoint_constants():
    assert sv.REDUCTION_CHECKPOINT_MAGIC == b"RDCNCKPT" and isinstance(sv.MAGIC, bytes)
    assert sv.MAGIC is sv.REDUCTION_CHECKPOINT_MAGIC
    assert sv.REDUCTION_CHECKPOINT_VERSION == 1 and sv.VERSION is sv.REDUCTION_CHECKPOINT_VERSION


def test_a_released_view_is_refused_without_reading_its_exporters_memory():
    # The view's format pointed into the dead array's freed memory; it was
    # read to decide how to take the bytes, and the error quoted garbage.
    for make in (lambda: np.arange(10, dtype=np.uint8), lambda: b"abc"):
        exporter = make()
        view = memoryview(exporter)
        view.release()
        del exporter
        with pytest.raises(ValueError, match="^operation forbidden on released memoryview object$"):
            ringsum_mod._ringsum(view)
