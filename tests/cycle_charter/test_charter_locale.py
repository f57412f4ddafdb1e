"""The era configuration does not depend on the user's locale: a program that
selects a decimal-comma locale before the import still gets the declared float
defaults 0.25 and 0.75, not 0.0, and one whose locale encodes text as Latin-1
still reads era YAML files as the UTF-8 they are. Under a Turkish locale the
enumerations keep their ASCII upper-case member names ("SIGNAL_IS", not
"SiGNAL_iS"): the import failed there, and with it every era runtime load."""

from __future__ import annotations

import json

from locale_kit import (COMMA_LOCALE, LATIN1_LOCALE, TURKISH_LOCALE, comma_locale_dir, latin1_locale_dir, run_child,
                        turkish_locale_dir)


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


def test_yaml_files_are_utf8_under_a_latin1_locale(tmp_path_factory):
    locpath = latin1_locale_dir(tmp_path_factory.mktemp("locale"))
    path = tmp_path_factory.mktemp("yaml") / "era.yaml"
    path.write_bytes("pool: caf\u00e9\n".encode("utf-8"))
    done = run_child(f"""
        import locale, sys
        locale.setlocale(locale.LC_ALL, {LATIN1_LOCALE!r})
        assert not sys.flags.utf8_mode and locale.getencoding() == "ISO-8859-1"
        import tallowmere.cycle_charter as cc
        print(ascii(cc._load_yaml_mapping({str(path)!r})["pool"]))
    """, locpath=locpath, extra_env={"PYTHONUTF8": "0"})
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == ascii("caf\u00e9")  # not the Latin-1 reading 'caf\xc3\xa9'


def test_enumeration_names_under_a_turkish_locale(tmp_path_factory):
    locpath = turkish_locale_dir(tmp_path_factory.mktemp("locale"))
    done = run_child("""
        import ctypes, json
        libc = ctypes.CDLL(None)
        # The locale is the interpreter's from start-up, and has the trap.
        assert chr(libc.toupper(ord("i"))) == "i" and chr(libc.tolower(ord("I"))) == "I"
        import tallowmere.cycle_charter as cc
        print(json.dumps({e.__name__: {m.name: m.value for m in e} for e in (cc.EpochName, cc.CycleCharterField)}))
    """, locpath=locpath, extra_env={"LC_ALL": TURKISH_LOCALE})
    assert done.returncode == 0, done.stderr
    enums = json.loads(done.stdout)
    assert list(enums["EpochName"]) == ["SIGNAL_IS", "SIGNAL_OS", "STRATEGY_IS", "STRATEGY_OS"]
    fields = enums["CycleCharterField"]
    assert "SIGNAL_IS_START" in fields and all(name == value.upper() for name, value in fields.items())
