"""Data-frame validation of evaluation inputs."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from scoring_support import events
from tallowmere.functions.scoring_kit import validate_dataframe, validate_mock_dataframes_shape

TICKS = pd.DataFrame({"instrument_id": ["A", "B"], "price": [1.0, 2.0], "size": [3, 4], "flag": [True, False],
                      "when": pd.to_datetime(["2024-01-01", "2024-01-02"]).astype("datetime64[ns]"), "note": pd.Series(["x", "y"],
                                                                                              dtype=object)})


def test_valid_frames_pass_silently(logs):
    assert validate_dataframe(TICKS, ["instrument_id", "price", "size"], "trade_ticks") is None
    assert validate_dataframe(TICKS, ["price"], "trade_ticks", ["price", "size", "absent"]) is None
    assert validate_dataframe(TICKS, [], None, numeric_fields=()) is None
    assert validate_dataframe(pd.DataFrame(index=[0, 1]), [], "no_columns") is None  # rows, no columns
    assert validate_dataframe(df=TICKS, required_fields=["price"], name="t", numeric_fields=iter(["size"])) is None

    class Frame(pd.DataFrame):
        pass

    assert validate_dataframe(Frame({"a": [1]}), ["a"], "sub") is None
    assert logs == []


@pytest.mark.parametrize("df, required, name, message, fields", [
    ({"price": [1.0]}, ["price"], "trade_ticks",
     "'trade_ticks' must be a pandas DataFrame, got dict. Provide a DataFrame with columns: ['price'].",
     {"reason": "not_dataframe", "actual_type": "dict"}),
    (np.zeros((2, 2)), [], None,
     "'None' must be a pandas DataFrame, got ndarray. Provide a DataFrame with columns: [].",
     {"reason": "not_dataframe", "actual_type": "ndarray"}),
    (None, ["a", 1], "x",
     "'x' must be a pandas DataFrame, got NoneType. Provide a DataFrame with columns: ['a', 1].",
     {"reason": "not_dataframe", "actual_type": "NoneType"}),
    (pd.DataFrame({"other": []}), ["price"], "trade_ticks",
     "'trade_ticks' DataFrame is empty (0 rows). Provide a non-empty DataFrame with columns: ['price'].",
     {"reason": "empty", "rows": 0}),
    (pd.DataFrame(), [], "empty",
     "'empty' DataFrame is empty (0 rows). Provide a non-empty DataFrame with columns: [].",
     {"reason": "empty", "rows": 0}),
])
def test_type_and_rows_refusals(logs, df, required, name, message, fields):
    with pytest.raises(ValueError) as err:
        validate_dataframe(df, required, name)
    assert str(err.value) == message
    [event] = logs
    assert event == {"event": "validate_dataframe_error", "log_level": "warning", "component": "scoring_kit",
                     "name": name, **fields}
    assert list(event)[:2] == ["component", "name"]  # name first among the event's own fields


def test_missing_columns_listed_in_required_order_at_debug_level(logs):
    with pytest.raises(ValueError) as err:
        validate_dataframe(TICKS, ["volume", "price", "side", "volume"], "trade_ticks")
    assert str(err.value) == (
        "'trade_ticks' DataFrame is missing required columns: ['volume', 'side', 'volume']. "
        "Expected columns: ['volume', 'price', 'side', 'volume']. "
        "Got columns: ['instrument_id', 'price', 'size', 'flag', 'when', 'note'].")
    [event] = logs
    assert event["event"] == "dataframe_validation_failed" and event["log_level"] == "debug"
    assert event["missing_columns"] == ["volume", "side", "volume"]
    assert event["actual_columns"] == list(TICKS.columns)
    assert event["required_columns"] == ["volume", "price", "side", "volume"]


@pytest.mark.parametrize("column, dtype", [("flag", "bool"), ("when", "datetime64[ns]"), ("note", "object")])
def test_non_numeric_columns_refused(logs, column, dtype):
    with pytest.raises(ValueError) as err:
        validate_dataframe(TICKS, ["price"], "trade_ticks", ["absent", "price", column, "size"])
    assert str(err.value) == (
        f"'trade_ticks' column '{column}' must be numeric, got dtype '{dtype}'. "
        "Convert to a numeric type (e.g., float64) before passing to the evaluation pipeline.")
    [event] = events(logs, "validate_dataframe_error")
    assert (event["reason"], event["column"], event["actual_dtype"], event["name"]) == (
        "non_numeric_dtype", column, dtype, "trade_ticks")


EXTENSION = pd.DataFrame({"text": ["x", "y"], "cat": pd.Categorical(["a", "b"]), "flag": pd.array([True, None]),
                          "when": pd.to_datetime(["2024-01-01", "2024-01-02"]).tz_localize("UTC"),
                          "count": pd.array([1, None], dtype="Int64"), "level": pd.array([0.5, None], dtype="Float64")})


@pytest.mark.parametrize("column", ["text", "cat", "flag", "when"])
def test_non_numeric_extension_columns_refused_as_any_other(logs, column):
    # pandas' own column types (its default for text among them) are no numpy
    # types: numpy's test raised its TypeError instead of the refusal.
    dtype = str(EXTENSION[column].dtype)
    with pytest.raises(ValueError) as err:
        validate_dataframe(EXTENSION, [column], "trade_ticks", ["count", "level", column])
    assert str(err.value) == (
        f"'trade_ticks' column '{column}' must be numeric, got dtype '{dtype}'. "
        "Convert to a numeric type (e.g., float64) before passing to the evaluation pipeline.")
    [event] = events(logs, "validate_dataframe_error")
    assert (event["reason"], event["column"], event["actual_dtype"]) == ("non_numeric_dtype", column, dtype)


def test_nullable_number_columns_are_numeric(logs):
    assert validate_dataframe(EXTENSION, ["count", "level"], "trade_ticks", ["count", "level"]) is None
    assert logs == []


SHARED_LABELS = pd.DataFrame({"a": [1.0], "b": [2], "c": pd.Series(["x"], dtype=object)}).set_axis(
    ["price", "price", "note"], axis=1)
LEVELS = pd.DataFrame([[1.0, 2.0, True]], columns=pd.MultiIndex.from_tuples([("price", "bid"), ("price", "ask"),
                                                                              ("flag", "")]))


@pytest.mark.parametrize("df, numeric, refused", [
    (SHARED_LABELS, ["price"], None),
    (SHARED_LABELS.set_axis(["price", "note", "note"], axis=1), ["note"], ("note", "object")),
    (SHARED_LABELS.set_axis(["price", "price", "price"], axis=1), ["price"], ("price", "object")),
    (LEVELS, ["price"], None),
    (LEVELS, ["price", "flag"], ("flag", "bool")),
])
def test_a_label_naming_several_columns_checks_each(logs, df, numeric, refused):
    # Such a label selects a frame, not a column: its type was an AttributeError.
    if refused is None:
        assert validate_dataframe(df, [], "t", numeric) is None
        return
    column, dtype = refused
    with pytest.raises(ValueError) as err:
        validate_dataframe(df, [], "t", numeric)
    assert str(err.value) == (f"'t' column '{column}' must be numeric, got dtype '{dtype}'. "
                              "Convert to a numeric type (e.g., float64) before passing to the evaluation pipeline.")
    [event] = events(logs, "validate_dataframe_error")
    assert (event["column"], event["actual_dtype"]) == (column, dtype)


def test_checks_run_in_order():
    # Rows are checked before columns: an empty frame missing columns reports "empty".
    with pytest.raises(ValueError, match="is empty"):
        validate_dataframe(pd.DataFrame({"x": []}), ["price"], "t")
    # Missing columns before numeric types.
    with pytest.raises(ValueError, match="missing required columns"):
        validate_dataframe(TICKS, ["nope"], "t", ["flag"])
    # Complex columns are numeric.
    assert validate_dataframe(pd.DataFrame({"c": [1j]}), ["c"], "t", ["c"]) is None


@pytest.mark.parametrize("args, message", [
    ((TICKS, ("price",), "t"), "Argument 'required_fields' has incorrect type (expected list, got tuple)"),
    ((TICKS, type("L", (list,), {})(["price"]), "t"),
     "Argument 'required_fields' has incorrect type (expected list, got L)"),
    ((TICKS, ["price"], 5), "Argument 'name' has incorrect type (expected str, got int)"),
])
def test_argument_types_refused_before_any_check(logs, args, message):
    with pytest.raises(TypeError) as err:
        validate_dataframe(*args)
    assert str(err.value) == message
    assert logs == []


def test_argument_faults_are_type_errors(logs):
    with pytest.raises(TypeError):
        validate_dataframe(TICKS, ["price"])
    with pytest.raises(TypeError):
        validate_dataframe(TICKS, ["price"], "t", None, None)
    with pytest.raises(TypeError):  # None required fields reach the column step
        validate_dataframe(TICKS, None, "t")
    assert logs == []


# ---------------------------------------------------------------- shapes

def frames(*shapes):
    return [pd.DataFrame(np.zeros(s)) if len(s) == 2 else np.zeros(s) for s in shapes]


def test_matching_shapes_return_t_and_n(logs):
    assert validate_mock_dataframes_shape(frames((5, 3)), "close") == (5, 3)
    assert validate_mock_dataframes_shape(frames((4, 3), (4, 3)) + [np.ones((4, 3))], "close") == (4, 3)
    assert validate_mock_dataframes_shape(frames((4, 0), (4, 0)), None) == (4, 0)
    assert logs == []


@pytest.mark.parametrize("items, reason, fields, message", [
    ([], "empty_list", {}, "'mock' requires at least one DataFrame, got empty list."),
    (frames((4, 3), (4,), (5, 2)), "not_2d", {"index": 1, "shape": (4,), "ndim": 1},
     "'mock' DataFrame[1] must be 2D, got shape (4,) with 1 dimensions."),
    (frames((4, 3), (2, 2, 2)), "not_2d", {"index": 1, "shape": (2, 2, 2), "ndim": 3},
     "'mock' DataFrame[1] must be 2D, got shape (2, 2, 2) with 3 dimensions."),
    (frames((0, 3), (4, 3)), "zero_rows", {}, "'mock' DataFrames have 0 rows. Provide non-empty DataFrames."),
    (frames((4, 3), (0, 3)), "mismatch", {"index": 1, "expected": (4, 3), "actual": (0, 3)},
     "'mock' DataFrame shape mismatch: DataFrame[0] has shape (4, 3), but DataFrame[1] has shape (0, 3). "
     "All DataFrames must have matching shapes."),
    (frames((4, 3), (4, 3), (4, 2), (1, 1)), "mismatch", {"index": 2, "expected": (4, 3), "actual": (4, 2)},
     "'mock' DataFrame shape mismatch: DataFrame[0] has shape (4, 3), but DataFrame[2] has shape (4, 2). "
     "All DataFrames must have matching shapes."),
])
def test_shape_refusals(logs, items, reason, fields, message):
    with pytest.raises(ValueError) as err:
        validate_mock_dataframes_shape(items, "mock")
    assert str(err.value) == message
    [event] = logs
    assert event == {"event": "validate_shapes_error", "log_level": "warning", "component": "scoring_kit",
                     "name": "mock", "reason": reason, **fields}


def test_shape_argument_faults(logs):
    with pytest.raises(TypeError, match=r"Argument 'dataframes' has incorrect type \(expected list, got tuple\)"):
        validate_mock_dataframes_shape(tuple(frames((1, 1))), "m")
    with pytest.raises(TypeError, match="has no len"):
        validate_mock_dataframes_shape(None, "m")

    class ListShape:
        shape = [2, 2]

    with pytest.raises(TypeError, match="Expected tuple, got list"):
        validate_mock_dataframes_shape([ListShape()], "m")
    with pytest.raises(TypeError):
        validate_mock_dataframes_shape(frames((1, 1)))
    assert logs == []
