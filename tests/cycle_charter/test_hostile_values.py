"""Values no producer should send but a payload may carry: lists nested past
what repr follows, and Decimals with more integer digits than the
interpreter converts from text. Each gets the record's own refusal."""

from __future__ import annotations

import decimal
import sys

import pytest

import tallowmere.cycle_charter as cc
from deep_kit import nested
from test_charter_record import era


DEEP_LIST = nested(list)
DEEP_DICT = nested(dict)


@pytest.mark.parametrize("overrides, message", [
    (dict(frequency=DEEP_LIST), "CycleCharter frequency <list nested too deeply to show> is not a bar frequency"),
    (dict(buffer_duration_minutes=DEEP_DICT),
     "CycleCharter buffer_duration_minutes must be a non-negative integer number of minutes; "
     "got <dict nested too deeply to show>"),
    (dict(pnl_engines=[{"name": DEEP_LIST, "registered_name": "close_to_close"}]),
     "CycleCharter pnl_engines entry 0 dict missing a non-empty 'name'; got <dict nested too deeply to show>"),
    (dict(allowed_pnl_engines=[{"name": DEEP_DICT}]), "nested too deeply to show"),
    (dict(transform_pipeline=[{"name": "normalization", "options": ["z"], "default": DEEP_LIST}],
          allowed_normalization=["z"]),
     "CycleCharter transform_pipeline stage 'normalization' default <list nested too deeply to show> not in "
     "allowed_normalization=['z']"),
    (dict(transform_pipeline=[{"name": "normalization", "options": ["z", DEEP_LIST]}],
          allowed_normalization=["z"]), "nested too deeply to show"),
], ids=["frequency", "buffer", "engine-name", "allowlist-name", "stage-default", "stage-options"])
def test_a_value_too_deep_to_print_is_still_refused_by_the_record(overrides, message):
    with pytest.raises(ValueError) as info:
        cc.CycleCharter.from_dict(era(**overrides))
    assert message in str(info.value)


def test_decimals_past_the_interpreters_digit_limit_are_refused_as_their_text_is():
    limit = sys.get_int_max_str_digits()
    text_form = "1" + "0" * limit  # one digit more than int() takes from text
    refusal = "CycleCharter buffer_duration_minutes must be a non-negative integer number of minutes"
    for value in (text_form, decimal.Decimal(text_form), decimal.Decimal("1E+999999999")):
        with pytest.raises(ValueError, match=refusal):
            cc.CycleCharter.from_dict(era(buffer_duration_minutes=value))
    # At the limit, and for ordinary Decimals, the conversion is the host's.
    widest = decimal.Decimal("1E+%d" % (limit - 1))
    assert cc.CycleCharter.from_dict(era(buffer_duration_minutes=widest)).epoch_start_row == int(widest)
    assert cc.CycleCharter.from_dict(era(buffer_duration_minutes=decimal.Decimal("20160"))).epoch_start_row == 20160

    mapping = {1: {"instrument_ids": [1, decimal.Decimal("1E+999999999")]}, 2: {"instrument_ids": [1]}}
    with pytest.raises(ValueError, match=r"instrument_ids contain a non-int value$") as info:
        cc.CycleCharter.from_dict(era(era_universe_mapping=mapping))
    assert isinstance(info.value.__cause__, ValueError)

    huge_key = decimal.Decimal("1E+999999999")
    with pytest.raises(ValueError, match=r"^CycleCharter pool.universes key Decimal\('1E\+999999999'\) is not coercible"):
        cc._coerce_pool_universes_map("from_dict.signal_pools[0]", {huge_key: {}})
