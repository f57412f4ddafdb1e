"""Ids, eras and filter values of odd types get the same answer on both backends: the value they stand for,
or a TypeError/ValueError that names the argument before any statement runs and with nothing written.
PostgreSQL failed in its driver on text that reads as no integer and on a number compared with a text
column; SQLite's driver refused a Decimal that PostgreSQL compared or stored."""

from __future__ import annotations

import datetime
import decimal
import fractions

import numpy as np
import pytest
from ledger_kit import leaf, record_signal, record_strategy, rot, rows

D = decimal.Decimal
TABLES = ("signal_evaluations", "strategy_evaluations", "submission_queue", "submission_status",
          "submission_attempts", "submission_retry")


@pytest.fixture
def filled(ledger):
    s1 = record_signal(ledger, era_id=1)
    s2 = record_signal(ledger, era_id=2, universe_id="7", meta={"window": 20, "mode": "a"})
    record_strategy(ledger, [s1])
    ledger.enqueue_retry(s1, "signal", "{}", 1, "rejected")
    ledger.record_submission(s1, "signal", "sub-1", 1)
    return s1, s2


def contents(ledger):
    return {t: rows(ledger, f"SELECT * FROM {t} ORDER BY 1") for t in TABLES}


# (call, error class, message): each refused on both backends with nothing written.
REFUSED = [
    (lambda t: t.get_evaluation_count(era_id="abc"), ValueError, "era_id must be an integer, got 'abc'"),
    (lambda t: t.get_evaluation_history(era_id="1.0"), ValueError, "era_id must be an integer, got '1.0'"),
    (lambda t: t.get_function_stats(era_id=""), ValueError, "era_id must be an integer, got ''"),
    (lambda t: t.get_rejection_summary(era_id=object()), TypeError, "era_id must be an integer or None, not object"),
    (lambda t: t.get_signal_stats(eval_id="x1"), ValueError, "eval_id must be an integer, got 'x1'"),
    (lambda t: t.get_strategy_stats(eval_id="1_0"), ValueError, "eval_id must be an integer, got '1_0'"),
    (lambda t: t.get_auto_metadata("abc"), ValueError, "eval_id must be an integer, got 'abc'"),
    (lambda t: t.get_retry_counts("abc"), ValueError, "era_id must be an integer, got 'abc'"),
    (lambda t: t.get_submission_counts("abc"), ValueError, "era_id must be an integer, got 'abc'"),
    (lambda t: t.clear_retry_queue("abc"), ValueError, "era_id must be an integer, got 'abc'"),
    (lambda t: t.get_evaluation_count(universe_id=7), TypeError, "universe_id must be text or None, not int"),
    (lambda t: t.get_feature_stats(universe_id=True), TypeError, "universe_id must be text or None, not bool"),
    (lambda t: t.get_per_column_stats_batch(universe_id=D("7")), TypeError,
     "universe_id must be text or None, not Decimal"),
    (lambda t: t.get_function_cooccurrence(universe_id=np.int64(7)), TypeError,
     "universe_id must be text or None, not int64"),
    (lambda t: t.get_evaluation_count(metaparameters={"window": D(20)}), TypeError,
     "metaparameters values must be text, numbers, lists or mappings, not Decimal"),
    (lambda t: t.get_evaluation_history(metaparameters={"window": fractions.Fraction(41, 2)}), TypeError,
     "metaparameters values must be text, numbers, lists or mappings, not Fraction"),
    # No recorded metaparameter can hold these: PostgreSQL's JSON encoder and SQLite's binding failed on
    # them with errors of their own, and SQLite's date adapter even bound a date as its ISO text.
    (lambda t: t.get_evaluation_count(metaparameters={"window": {20}}), TypeError,
     "metaparameters values must be text, numbers, lists or mappings, not set"),
    (lambda t: t.get_function_stats(metaparameters={"window": datetime.date(2020, 1, 1)}), TypeError,
     "metaparameters values must be text, numbers, lists or mappings, not date"),
    (lambda t: t.get_evaluation_history(metaparameters={"window": range(20, 21)}), TypeError,
     "metaparameters values must be text, numbers, lists or mappings, not range"),
    (lambda t: t.get_function_cooccurrence(metaparameters={"mode": object()}), TypeError,
     "metaparameters values must be text, numbers, lists or mappings, not object"),
    (lambda t: t.enqueue_submission("abc", "signal", '{"pool_id": "p1"}', 1), ValueError,
     "eval_id must be an integer, got 'abc'"),
    (lambda t: t.enqueue_submission(D(1), "signal", '{"pool_id": "p1"}', 1), TypeError,
     "eval_id must be an integer, not Decimal"),
    (lambda t: t.enqueue_submission(2**70, "signal", '{"pool_id": "p1"}', 1), ValueError,
     f"eval_id must be below 2\\*\\*63, got {2**70}"),
    (lambda t: t.enqueue_retry("abc", "signal", "{}", 1, "r"), ValueError, "eval_id must be an integer, got 'abc'"),
    (lambda t: t.enqueue_retry(D(1), "signal", "{}", 1, "r"), TypeError, "eval_id must be an integer, not Decimal"),
    (lambda t: t.enqueue_retry(1, "signal", "{}", "abc", "r"), ValueError, "era_id must be an integer, got 'abc'"),
    (lambda t: t.increment_retry(1, 1, "signal", "{}", 1, "r", D(2)), TypeError,
     "retry_count must be an integer, not Decimal"),
    (lambda t: t.record_submission("abc", "signal", "sub-2", 1), ValueError, "eval_id must be an integer, got 'abc'"),
    (lambda t: t.record_submission(1, "signal", "sub-2", "abc"), ValueError, "era_id must be an integer, got 'abc'"),
    (lambda t: t.record_submission(1, "signal", "sub-2", D(1)), TypeError, "era_id must be an integer, not Decimal"),
    (lambda t: t.record_submission_attempt_started(1, "signal", "k", D(1), "{}"), TypeError,
     "era_id must be an integer, not Decimal"),
    (lambda t: t.record_submission_attempt_started("abc", "signal", "k", 1, "{}"), ValueError,
     "eval_id must be an integer, got 'abc'"),
    (lambda t: t.mark_submitted("abc"), ValueError, "eval_id must be an integer, got 'abc'"),
    (lambda t: t.mark_submitted(D("1.5")), TypeError, "eval_id must be an integer, not Decimal"),
    (lambda t: t.update_eval_server_metrics("abc", "signal", is_correlation=0.5), ValueError,
     "eval_id must be an integer, got 'abc'"),
    (lambda t: t.update_eval_server_metrics(D(1), "signal", is_correlation=0.5), TypeError,
     "eval_id must be an integer, not Decimal"),
    (lambda t: record_signal(t, era_id=D(1)), TypeError, "era_id must be an integer, not Decimal"),
    # Status rows: PostgreSQL stored a list as its array literal and took a tuple for the text it held, so
    # ("sub-1",) updated the status of sub-1 there; SQLite's driver refused both.
    (lambda t: t.update_submission_status(("sub-1",), "found"), ValueError,
     r"submission_id must be text, got \('sub-1',\)"),
    (lambda t: t.get_submission_for_sim(["search-signal-1"]), ValueError,
     r"sim_id must be text, got \['search-signal-1'\]"),
    (lambda t: t.record_submission(1, "signal", ["sub-2"], 1), ValueError,
     r"submission_id must be text, got \['sub-2'\]"),
    (lambda t: t.record_submission(1, "signal", "sub-2", 1, sim_id=("x",)), ValueError,
     r"sim_id must be text, got \('x',\)"),
    (lambda t: t.record_submission_once_and_mark_submitted(1, "signal", "sub-2", 1, sim_id=["x"]), ValueError,
     r"sim_id must be text, got \['x'\]"),
    (lambda t: t.record_submission(1, "signal", "sub-2", 1, signal_pool_id=["p1"]), ValueError,
     r"signal_pool_id must be text, got \['p1'\]"),
    # Usage rows: PostgreSQL stored a list or tuple as its array literal ('{x}') where SQLite's driver refused it.
    (lambda t: record_signal(t, function_families={"latitudinal_rank": (["x"], "s")}), ValueError,
     r"function_family must be text, got \['x'\]"),
    (lambda t: record_signal(t, function_families={"latitudinal_rank": ("f", ("s",))}), ValueError,
     r"function_subfamily must be text, got \('s',\)"),
    (lambda t: record_signal(t, feature_families={"volume": (("f",), "s")}), ValueError,
     r"feature_family must be text, got \('f',\)"),
    (lambda t: record_signal(t, graph=rot("m", rot(["x"], leaf()))), ValueError,
     r"function_name must be text, got \['x'\]"),
    (lambda t: record_signal(t, graph=rot("m", leaf(["close"]))), ValueError,
     r"feature_name must be text, got \['close'\]"),
]


@pytest.mark.parametrize("call,cls,message", REFUSED, ids=[str(i) for i in range(len(REFUSED))])
def test_odd_values_are_refused_alike_before_anything_is_written(ledger, filled, call, cls, message):
    before = contents(ledger)
    with pytest.raises(cls, match=f"^{message}$"):
        call(ledger)
    assert contents(ledger) == before


def test_odd_values_that_stand_for_a_number_find_what_that_number_finds(ledger, filled):
    s1, s2 = filled
    count = ledger.get_evaluation_count
    # Integer text, a whole Decimal or Fraction and a numpy integer are the int they spell.
    for era in ("2", " 2 ", "+2", D(2), D("2.000"), fractions.Fraction(4, 2), np.int32(2), 2.0, True + 1):
        assert count(era_id=era) == 1, era
        assert [r.eval_id for r in ledger.get_evaluation_history(era_id=era)] == [s2], era
    # A value that is not whole, or too big for any column, matches nothing.
    for era in (D("2.5"), D("1.0000000000000000000001"), fractions.Fraction(5, 2), D("NaN"), D("Infinity"),
                2**70, "99999999999999999999999", -1):
        assert count(era_id=era) == 0, era
        assert ledger.get_rejection_summary(era_id=era) == [] and ledger.get_function_stats(era_id=era) == []
    assert ledger.get_signal_stats(eval_id=str(s2))[0]["eval_id"] == s2
    assert ledger.get_signal_stats(eval_id=D(s2))[0]["eval_id"] == s2
    assert ledger.get_strategy_stats(eval_id=D("1.5")) == []
    assert ledger.get_auto_metadata(D(s1)) == ledger.get_auto_metadata(s1) == ledger.get_auto_metadata(str(s1))
    assert ledger.get_retry_counts(D(1)).retrying == ledger.get_retry_counts("1").retrying == 1
    assert ledger.get_submission_counts(D(1)).pending == ledger.get_submission_counts(" 1").pending == 1
    # A text universe id that looks like a number is still text.
    assert count(universe_id="7") == 1 and count(universe_id="07") == 0
    # A numpy float metaparameter is the float it holds.
    assert count(metaparameters={"window": np.float64(20.0)}) == 3
    # Whole-Decimal and integer-text ids of the writes are the ids they spell.
    assert ledger.clear_retry_queue(2**70) == 0 and ledger.clear_retry_queue(D(1)) == 1
    assert ledger.update_eval_server_metrics(2**70, "signal", is_correlation=0.5) is False
    assert ledger.update_eval_server_metrics(str(s2), "signal", is_correlation=0.5) is True
    assert rows(ledger, "SELECT is_correlation FROM signal_evaluations WHERE eval_id=?", (s2,)) == [(0.5,)]
