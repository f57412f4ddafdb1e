"""The universe-bundle instrument source and the matrix-bundle reader."""

from __future__ import annotations

import datetime as dt
import errno
import json
import os
import sys

import numpy as np
import pandas as pd
import pytest

from scoring_support import day_stamps, write_epoch
from tallowmere.data_platform import matrix_bundle_io as mbio
from tallowmere.functions import scoring_kit as sk

D = dt.date
T = dt.datetime


def query(time_range, bundle_dir=None, rule_id=None):
    return sk._query_valid_instruments_from_universe_bundle(time_range, bundle_dir, rule_id)


def jan(a, b):
    return (T(2024, 1, a), T(2024, 1, b))


# ---------------------------------------------------------------- settings

def test_bundle_dir_argument_wins_over_the_environment(monkeypatch):
    assert sk._configured_universe_bundle_dir(None) is None
    monkeypatch.setenv("TALLOWMERE_UNIVERSE_BUNDLE_DIR", "/env/bundles")
    assert sk._configured_universe_bundle_dir("") == "/env/bundles"
    assert sk._configured_universe_bundle_dir(None) == "/env/bundles"
    assert sk._configured_universe_bundle_dir("/arg") == "/arg"
    monkeypatch.setenv("TALLOWMERE_UNIVERSE_BUNDLE_DIR", "")
    assert sk._configured_universe_bundle_dir(None) == ""


@pytest.mark.parametrize("arg, env, expected", [
    (None, None, None), (None, "", None), (None, "12", 12), (None, " 7 ", 7), (0, "12", 0), ("7", None, 7),
    (np.int64(3), None, 3),
])
def test_rule_id_from_argument_or_environment(monkeypatch, arg, env, expected):
    if env is not None:
        monkeypatch.setenv("TALLOWMERE_UNIVERSE_RULE_ID", env)
    out = sk._configured_universe_rule_id(arg)
    assert out == expected and (out is None or type(out) is int)


def test_malformed_rule_id_fails_after_the_bundle_directory(monkeypatch, tmp_path):
    monkeypatch.setenv("TALLOWMERE_UNIVERSE_RULE_ID", "twelve")
    with pytest.raises(ValueError, match="invalid literal for int"):
        sk._configured_universe_rule_id(None)
    with pytest.raises(RuntimeError, match="^No valid instruments found in raw_data_objects and no universe bundle "
                                           "fallback was provided. The legacy membership table is retired; pass "
                                           "universe_bundle_dir/universe_rule_id or set TALLOWMERE_UNIVERSE_BUNDLE_DIR "
                                           r"and TALLOWMERE_UNIVERSE_RULE_ID\.$"):
        query(jan(1, 2), None, None)
    with pytest.raises(ValueError, match="invalid literal for int"):
        query(jan(1, 2), str(tmp_path), None)


# ---------------------------------------------------------------- candidates and keys

def test_candidate_bundles(tmp_path):
    root = tmp_path / "root"
    for name in ("b", "a"):
        (root / name).mkdir(parents=True)
        (root / name / "manifest.json").write_text("{}")
    (root / "c_no_manifest").mkdir()
    (root / "plain_file").write_text("x")
    (root / "d_dir_named_manifest" / "manifest.json").mkdir(parents=True)
    assert sk._candidate_universe_bundle_dirs(str(root)) == [str(root / "a"), str(root / "b")]
    (root / "manifest.json").write_text("{}")
    assert sk._candidate_universe_bundle_dirs(str(root)) == [str(root)]

    empty = tmp_path / "empty"
    empty.mkdir()
    with pytest.raises(FileNotFoundError) as err:
        sk._candidate_universe_bundle_dirs(str(empty))
    assert str(err.value) == f"No per-epoch universe bundle manifests found under {empty}"
    with pytest.raises(FileNotFoundError) as err:
        sk._candidate_universe_bundle_dirs(str(tmp_path / "missing"))
    assert str(err.value) == str(tmp_path / "missing")


NU = {"subdir": "named_universes", "shape": [1, 1]}


@pytest.mark.parametrize("files, rule_id, expected", [
    ({"rule_3": NU}, None, "rule_3"),
    ({"rule_3": NU, "rule_x": {"subdir": "other"}, "close": NU}, None, "rule_3"),
    ({"rule_0": NU, "rule_5": NU}, 0, "rule_0"),
    ({"rule_3": {"subdir": "elsewhere"}}, 3, "rule_3"),
    ({"rule_3": NU, "rule_5": NU}, "5", "rule_5"),
])
def test_named_universe_file_key(files, rule_id, expected):
    assert sk._named_universe_file_key({"files": files}, rule_id) == expected


@pytest.mark.parametrize("schema, rule_id, error, message", [
    ({"files": {"rule_3": NU, "rule_5": NU}}, None, RuntimeError,
     "universe_rule_id is required when the universe bundle contains zero or multiple named universe rule matrices"),
    ({"files": {"rule_3": {"subdir": "elsewhere"}, "rule_4": {"shape": [1, 1]}}}, None, RuntimeError,
     "universe_rule_id is required when the universe bundle contains zero or multiple named universe rule matrices"),
    ({}, None, RuntimeError,
     "universe_rule_id is required when the universe bundle contains zero or multiple named universe rule matrices"),
    ({"files": {"rule_3": NU}}, 4, FileNotFoundError, "Universe bundle does not contain named_universes/rule_4.npy.zst"),
    ({}, 0, FileNotFoundError, "Universe bundle does not contain named_universes/rule_0.npy.zst"),
])
def test_named_universe_file_key_refusals(schema, rule_id, error, message):
    with pytest.raises(error) as err:
        sk._named_universe_file_key(schema, rule_id)
    assert str(err.value) == message


@pytest.mark.parametrize("value, expected", [
    (T(2024, 3, 5, 23, 59), D(2024, 3, 5)),
    (pd.Timestamp("2024-03-05 23:59", tz="America/New_York"), D(2024, 3, 5)),  # no time-zone conversion
    (T(2024, 3, 5, 23, 59, tzinfo=dt.timezone(dt.timedelta(hours=-5))), D(2024, 3, 5)),
    (D(2024, 3, 5), D(2024, 3, 5)),
    (np.datetime64("2024-03-05T10:00"), D(2024, 3, 5)),
    ("2024-03-05T10:00:00", D(2024, 3, 5)),
    (1709596800 * 10**9, D(2024, 3, 5)),
])
def test_date_from_axis_value(value, expected):
    out = sk._date_from_axis_value(value)
    assert out == expected and type(out) is dt.date


# ---------------------------------------------------------------- the main query

def membership(rows, cols, members):
    m = np.zeros((rows, cols))
    for r, c in members:
        m[r, c] = 1.0
    return m


@pytest.fixture()
def epoch(tmp_path):
    """One per-epoch bundle: 4 instruments, 2024-01-01..05 with rows at 00:00 and 23:59."""
    stamps = day_stamps(D(2024, 1, 1), 5, times=("00:00", "23:59"))
    m = np.zeros((10, 4))
    m[0, 0] = 1.0          # instrument 10 on Jan 1 00:00
    m[5, 1] = 1.0          # instrument 20 on Jan 3 23:59
    m[:, 2] = [0.0, np.nan, 0.5, 2.0, 0.999999, 0, 0, 0, 0, 0]  # never exactly 1.0
    m[9, 3] = 1.0          # instrument "BTC" on Jan 5 23:59
    return write_epoch(tmp_path / "epoch", [10, "20", 30, "BTC"], stamps, {7: m})


@pytest.mark.parametrize("time_range, expected", [
    (jan(1, 5), [10, 20, "BTC"]),   # mixed identifiers: integers first, then texts
    (jan(2, 3), [20]),              # 23:59 on the end date counts for an end at 00:00
    (jan(3, 3), [20]),
    ((T(2024, 1, 1, 12), T(2024, 1, 1, 12)), [10]),  # calendar dates, whatever the time
    (jan(4, 4), []),
    (jan(5, 1), []),                # start after end
    ((T(2023, 12, 1), T(2023, 12, 31)), []),
])
def test_members_on_calendar_dates_of_the_range(epoch, time_range, expected):
    assert query(time_range, epoch, 7) == expected


@pytest.mark.parametrize("stamp", ["NaT", np.datetime64("NaT", "ns"), pd.NaT])
def test_a_time_axis_row_without_a_date_is_refused(tmp_path, stamp, monkeypatch):
    # NaT has no calendar date; comparing it with one is a TypeError. Before
    # the fix its fields read as 0001-01-01, so a range from datetime.min
    # took instrument A as a member.
    path = write_epoch(tmp_path / "e", ["A", "B"], ["2024-01-02T00:00:00", "2024-01-02T00:00:00"],
                       {1: membership(2, 2, [(0, 0), (1, 1)])})
    real = mbio.read_axis
    monkeypatch.setattr(mbio, "read_axis", lambda c, name: [stamp, real(c, name)[1]] if name == "timestamps"
                        else real(c, name))
    for time_range in ((T.min, T(1, 1, 2)), (T.min, T(2024, 1, 3))):
        with pytest.raises(TypeError) as err:
            query(time_range, path, 1)
        assert str(err.value) == f"Row 0 of the time axis of universe bundle {path} is NaT, which has no calendar date"
    with pytest.raises(TypeError, match="^The time range's end is NaT, which has no calendar date$"):
        query((T(2024, 1, 1), pd.NaT), path, 1)


def test_integer_and_text_identifiers(tmp_path):
    stamps = day_stamps(D(2024, 1, 1), 1, times=("00:00",))
    write_epoch(tmp_path / "nums", ["10", "9", "100"], stamps, {1: np.ones((1, 3))})
    assert query(jan(1, 1), tmp_path / "nums", 1) == [9, 10, 100]  # numeric texts sort numerically
    write_epoch(tmp_path / "texts", ["b", "B", "a1"], stamps, {1: np.ones((1, 3))})
    assert query(jan(1, 1), tmp_path / "texts", 1) == ["B", "a1", "b"]
    write_epoch(tmp_path / "ints", [3, 1, 2], stamps, {1: np.array([[1, 0, 1]], dtype=np.int8)})
    assert query(jan(1, 1), tmp_path / "ints", 1) == [2, 3]  # integer matrix: 1 counts


def test_root_of_sub_bundles_unions_and_only_reads_matrices_in_range(tmp_path, monkeypatch):
    root = tmp_path / "bundles"
    write_epoch(root / "2024_01a", ["A", "B", "C"], day_stamps(D(2024, 1, 1), 3), {5: membership(6, 3, [(0, 0), (5, 1)])})
    write_epoch(root / "2024_01b", ["B", "D"], day_stamps(D(2024, 1, 4), 3), {5: membership(6, 2, [(0, 0), (3, 1)])})
    # Outside the range: its matrix is damaged and must never be read.
    write_epoch(root / "2023_12", ["Z"], day_stamps(D(2023, 12, 1), 2), {5: membership(4, 1, [(0, 0)])})
    (root / "2023_12" / "named_universes" / "rule_5.npy.zst").write_bytes(b"damaged")
    (root / "notes.txt").write_text("not a bundle")
    monkeypatch.setenv("TALLOWMERE_UNIVERSE_BUNDLE_DIR", str(root))
    monkeypatch.setenv("TALLOWMERE_UNIVERSE_RULE_ID", "5")
    assert query(jan(1, 6)) == ["A", "B", "D"]    # B in both bundles, listed once
    assert query(jan(1, 3), None, None) == ["A", "B"]
    assert query(jan(5, 6)) == ["D"]
    with pytest.raises(Exception):  # in range now: the damaged matrix is read and fails
        query((T(2023, 12, 1), T(2024, 1, 1)))


def test_every_bundle_must_hold_the_rule_even_out_of_range(tmp_path):
    root = tmp_path / "bundles"
    write_epoch(root / "a", ["A"], day_stamps(D(2024, 1, 1), 1), {5: np.ones((2, 1))})
    write_epoch(root / "b", ["B"], day_stamps(D(2025, 1, 1), 1), {6: np.ones((2, 1))})
    with pytest.raises(FileNotFoundError, match="does not contain named_universes/rule_5.npy.zst"):
        query(jan(1, 1), root, 5)
    # Without a rule each bundle must hold exactly one named universe matrix.
    assert query(jan(1, 1), root / "a", None) == ["A"]
    two = write_epoch(tmp_path / "two", ["A"], day_stamps(D(2024, 1, 1), 1), {1: np.ones((2, 1)), 2: np.ones((2, 1))})
    with pytest.raises(RuntimeError, match="universe_rule_id is required"):
        query(jan(1, 1), two, None)


def test_rule_under_another_subdir_is_read_from_there(tmp_path):
    path = write_epoch(tmp_path / "e", ["A", "B"], day_stamps(D(2024, 1, 1), 1), {3: membership(2, 2, [(1, 1)])},
                       subdir="alt_universes")
    assert query(jan(1, 1), path, 3) == ["B"]
    with pytest.raises(RuntimeError, match="universe_rule_id is required"):
        query(jan(1, 1), path, None)


def test_width_mismatch_and_reader_errors(tmp_path):
    path = write_epoch(tmp_path / "e", ["A", "B"], day_stamps(D(2024, 1, 1), 1), {3: np.ones((2, 3))})
    with pytest.raises(ValueError) as err:
        query(jan(1, 1), path, 3)
    assert str(err.value) == ("Universe bundle axis width mismatch for rule_3: matrix has 3 columns but instrument "
                              "axis has 2 entries")
    manifest = json.loads((tmp_path / "e" / "manifest.json").read_text())
    manifest["files"]["rule_3"]["shape"] = [2, 4]
    (tmp_path / "e" / "manifest.json").write_text(json.dumps(manifest))
    with pytest.raises(ValueError, match="manifest says"):
        query(jan(1, 1), path, 3)


@pytest.mark.parametrize("time_range", [jan(1, 1), jan(3, 3)], ids=["rows-present", "rows-beyond-the-matrix"])
def test_matrix_with_fewer_rows_than_the_time_axis_is_refused(tmp_path, time_range):
    # Three days of timestamps over a matrix of two rows: the dates past its end
    # have no row. Read in range they failed with numpy's bare IndexError.
    stamps = day_stamps(D(2024, 1, 1), 3, times=("00:00",))
    path = write_epoch(tmp_path / "e", ["A", "B"], stamps, {3: np.eye(2)})
    with pytest.raises(ValueError) as err:
        query(time_range, path, 3)
    assert str(err.value) == ("Universe bundle axis height mismatch for rule_3: matrix has 2 rows but time axis has "
                              "3 entries")


def test_matrix_rows_beyond_the_time_axis_stand_for_no_date(tmp_path):
    stamps = day_stamps(D(2024, 1, 1), 1, times=("00:00",))
    path = write_epoch(tmp_path / "e", ["A", "B"], stamps, {3: np.array([[1.0, 0.0], [0.0, 1.0]])})
    assert query(jan(1, 9), path, 3) == ["A"]


def test_reader_import_failure_propagates(epoch, monkeypatch):
    monkeypatch.setitem(sys.modules, "tallowmere.data_platform.matrix_bundle_io", None)
    with pytest.raises(ImportError):
        query(jan(1, 5), epoch, 7)


def test_generic_src_package_on_the_path_is_never_imported(epoch, tmp_path, monkeypatch):
    trap = tmp_path / "trap" / "src" / "data_platform"
    trap.mkdir(parents=True)
    (trap.parent / "__init__.py").write_text("raise SystemExit('a generic src package was imported')\n")
    (trap / "__init__.py").write_text("")
    (trap / "matrix_bundle_io.py").write_text("raise SystemExit('a generic src reader was imported')\n")
    monkeypatch.syspath_prepend(str(tmp_path / "trap"))
    assert query(jan(1, 5), epoch, 7) == [10, 20, "BTC"]
    assert "src" not in sys.modules


# ---------------------------------------------------------------- the reader stand-in

def test_reader_round_trip_and_containment(tmp_path):
    m = np.arange(6, dtype=np.float32).reshape(2, 3)
    path = mbio.write_bundle(tmp_path / "b", [1, "x", 3], [T(2024, 1, 1), D(2024, 1, 2)], {"rule_1": m})
    schema = mbio.read_schema(path)
    assert schema["files"]["rule_1"] == {"shape": [2, 3], "subdir": "named_universes", "dtype": "<f4"}
    assert mbio.read_axis(path, "instrument_ids") == [1, "x", 3]
    assert mbio.read_axis(path, "timestamps") == ["2024-01-01T00:00:00", "2024-01-02"]
    out = mbio.read_matrix(path, "rule_1", (2, 3), subdir="named_universes")
    assert out.dtype == np.float32 and np.array_equal(out, m)
    assert os.path.isfile(tmp_path / "b" / "named_universes" / "rule_1.npy.zst")
    for bad in ("../x", "/etc", "a/../../x", ""):
        with pytest.raises(ValueError):
            mbio.read_matrix(path, "rule_1", (2, 3), subdir=bad)
    with pytest.raises(ValueError):
        mbio.read_matrix(path, "../rule_1", (2, 3))
    with pytest.raises(ValueError):
        mbio.read_axis(path, "../manifest")
    with pytest.raises(FileNotFoundError):
        mbio.read_matrix(path, "rule_2", (2, 3))


def bundle_files(root):
    return {os.path.relpath(os.path.join(d, f), root): open(os.path.join(d, f), "rb").read()
            for d, _, names in os.walk(root) for f in names}


def raising_ids():
    yield "c"
    raise RuntimeError("instrument list failed")


# The axes were rewritten before the matrices were looked at, each file
# opened (emptied) before its content was made: a refused rewrite left new
# axes, an empty instrument list or a matrix the old manifest did not describe.
@pytest.mark.parametrize("ids, stamps, matrices, error", [
    (["c", "d"], [1], {"rule_1": np.zeros((1, 2)), "rule_2": np.zeros(2)}, ValueError),
    (raising_ids(), [1], {"rule_1": np.zeros((1, 1))}, RuntimeError),
    (["c"], [object()], {"rule_1": np.zeros((1, 1))}, TypeError),
    (["c"], [1], {"rule_1": np.zeros((1, 1)), "../rule_2": np.zeros((1, 1))}, ValueError),
    (["c"], [1], {"rule_1": np.zeros((1, 1)), "rule_2": np.array([[object()]])}, ValueError),
], ids=["matrix-1d", "ids-raise", "stamp-unencodable", "key-escapes", "matrix-pickled"])
def test_a_refused_rewrite_leaves_the_bundle_as_it_was(tmp_path, ids, stamps, matrices, error):
    root = mbio.write_bundle(tmp_path / "b", ["a", "b"], [1, 2, 3], {"rule_1": np.ones((3, 2))})
    before = bundle_files(root)
    with pytest.raises(error):
        mbio.write_bundle(root, ids, stamps, matrices)
    assert bundle_files(root) == before
    assert mbio.read_axis(root, "instrument_ids") == ["a", "b"]


def test_a_rewrite_failing_part_way_leaves_the_bundle_as_it_was(tmp_path):
    from child_kit import run_in_child
    from disk_kit import limit_file_size

    root = mbio.write_bundle(tmp_path / "b", ["a", "b"], [1, 2, 3], {"rule_1": np.ones((3, 2))})
    before = bundle_files(root)
    noise = np.random.default_rng(0).standard_normal((64, 64))  # compresses to some 30 KiB

    def rewrite_past_the_limit():
        limit_file_size(4096)
        with pytest.raises(OSError) as refused:
            mbio.write_bundle(root, ["c", "d"], [1], {"rule_1": np.zeros((1, 2)), "rule_2": noise})
        # Named with the file it refused (a buffered write's error names none).
        assert refused.value.errno == errno.EFBIG
        assert os.path.basename(refused.value.filename).startswith("rule_2.npy.zst.")

    run_in_child(rewrite_past_the_limit, drop=False)
    assert bundle_files(root) == before


@pytest.mark.parametrize("shape", [(2**31, 2**31), (2**40, 2**40), (1, 2**62)])
def test_a_manifest_shape_beyond_the_file_is_a_shape_mismatch(tmp_path, shape):
    # The whole allowance of the declared shape was asked of one read, which
    # allocates it up front: an OverflowError (or MemoryError) for a one-cell file.
    path = mbio.write_bundle(tmp_path / "b", [1], [D(2024, 1, 1)], {"rule_1": np.ones((1, 1))})
    with pytest.raises(ValueError, match=r"has shape \(1, 1\), manifest says"):
        mbio.read_matrix(path, "rule_1", shape)


def test_reader_refuses_oversized_and_pickled_matrices(tmp_path):
    import io

    import zstandard

    path = mbio.write_bundle(tmp_path / "b", [1], [D(2024, 1, 1)], {"rule_1": np.ones((1, 1))})
    big = np.zeros((1000, 1000))
    mbio.write_matrix(path, "rule_1", big)
    with pytest.raises(ValueError, match="larger than its shape"):
        mbio.read_matrix(path, "rule_1", (1, 1))
    buf = io.BytesIO()
    np.save(buf, np.array([[object()]], dtype=object), allow_pickle=True)
    (tmp_path / "b" / "named_universes" / "rule_1.npy.zst").write_bytes(zstandard.ZstdCompressor().compress(buf.getvalue()))
    with pytest.raises(ValueError, match="pickle"):
        mbio.read_matrix(path, "rule_1", (1, 1))
