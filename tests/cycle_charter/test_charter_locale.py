"""The era record's declared float defaults do not depend on the user's
numeric locale: a program that selects a decimal-comma locale before the
import still gets 0.25 and 0.75, not 0.0."""

from __future__ import annotations

import json

from locale_kit import COMMA_LOCALE, comma_locale_dir, run_child


def test_float_defaults_under_a_decimal_comma_locale(tmp_path_factory):
    locpath = comma_locale_dir(tmp_path_factory.mktemp("locale"))
    done = run_child(f"""
        import dataclasses, json, locale
        locale.setlocale(locale.LC_ALL, {COMMA_LOCALE!r})
        assert locale.localeconv()["decimal_point"] == ","
        import tallowmere.cycle_charter as cc
        print(json.dumps({{f.name: f.default for f in dataclasses.fields(cc.CycleCharter)
                          if f.name in ("is_weight", "os_weight", "booksize",
                                        "max_expression_generation_seconds")}}))
    """, locpath=locpath)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {"is_weight": 0.25, "os_weight": 0.75, "booksize": 1000000.0,
                                       "max_expression_generation_seconds": 10.0}
