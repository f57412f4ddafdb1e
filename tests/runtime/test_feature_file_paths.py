"""Era data files in a directory whose name is not ASCII. Arrow opens a text
path by its UTF-8 bytes, the interpreter by the file system encoding: a name
with an undecodable byte (a lone surrogate) raised UnicodeEncodeError, and
under a Latin-1 locale "é" named another directory, so every evaluation of a
search there failed on a missing file."""

from __future__ import annotations

import os

import numpy as np

from locale_kit import LATIN1_LOCALE, latin1_locale_dir, run_child
from tallowmere._runtime.feature_files import read_feature_file, write_feature_file


def test_a_feature_file_under_an_undecodable_directory_name(tmp_path):
    d = os.path.join(os.fspath(tmp_path), os.fsdecode(b"era-\xff"))
    os.mkdir(d)
    path = os.path.join(d, "f.arrow")
    m = np.arange(6.0).reshape(3, 2)
    write_feature_file(path, m)
    np.testing.assert_array_equal(read_feature_file(path), m)
    assert os.listdir(os.fsencode(d)) == [b"f.arrow"]


def test_a_fixture_era_under_a_latin1_locale(tmp_path_factory):
    locpath = latin1_locale_dir(tmp_path_factory.mktemp("locale"))
    base = tmp_path_factory.mktemp("eras")
    done = run_child(f"""
        import os, sys
        assert sys.getfilesystemencoding() == "iso8859-1"
        from tallowmere._platform_standin import build_fixture_era
        from tallowmere._runtime.feature_files import read_feature_file
        import pyarrow.ipc as ipc
        root = os.path.join({os.fspath(base)!r}, "caf\\u00e9")
        era = build_fixture_era(root, T=40, N=6, modules={{"backtester_module": {__file__!r}}})
        feature = next(n for n in era.files if n.startswith("features/") and n.endswith(".arrow"))
        print(read_feature_file(os.path.join(root, feature)).shape)
        pnl = next(n for n in era.files if n.endswith("is_pnl.arrow"))
        with open(os.path.join(root, pnl), "rb") as fh:  # where the interpreter finds it
            print(ipc.open_file(fh).read_all().num_rows > 0)
    """, locpath=locpath, extra_env={"LC_ALL": LATIN1_LOCALE, "PYTHONUTF8": "0"})
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:2] == ["(40, 6)", "True"]
    assert os.listdir(os.fsencode(base)) == [b"caf\xe9"]  # the Latin-1 name, and no UTF-8 sibling
