"""Staging of one era's binary sources and their support files."""

from __future__ import annotations

import os
import shutil
from pathlib import Path
from types import SimpleNamespace

import pytest

import deploy_kit
from child_kit import run_in_child
from deploy_kit import ROOT_IMPORTS, write


@pytest.fixture()
def era(checkout):
    d = checkout / "vault/era_9"
    write(d / "era_data.pyx", "era")
    return d


@pytest.fixture()
def build_dir(tmp_path):
    d = tmp_path / "build"
    d.mkdir()
    return d


def _vault(era_data, backtester):
    return SimpleNamespace(era_data_source=era_data, backtester_source=backtester)


def test_staged_file_set(dep, checkout, era, build_dir):
    canonical = checkout / "src/simulator_engine/backtest.pyx"
    assert dep._prepare_era_binary_sources(build_dir, _vault(era / "era_data.pyx", canonical)) == (
        build_dir / "era_data.pyx", build_dir / "backtester.pyx")
    assert sorted(p.name for p in build_dir.iterdir()) == [
        "_openssl_hmac.h", "backtester.pyx", "era_data.pyx", "standalone_support.pxi"]
    write(era / "era_data.pxd", "decl")
    dep._prepare_era_binary_sources(build_dir, _vault(str(era / "era_data.pyx"), str(canonical)))
    assert (build_dir / "era_data.pxd").read_text() == "decl"
    assert (build_dir / "standalone_support.pxi").read_text() == "# standalone registries\n"
    # Copies keep their sources' times; only the rewritten backtester is new.
    assert os.stat(build_dir / "era_data.pyx").st_mtime == os.stat(era / "era_data.pyx").st_mtime
    assert "include" in (build_dir / "backtester.pyx").read_text()
    assert canonical.read_text() == deploy_kit.BACKTEST_SOURCE


@pytest.mark.parametrize("era_data, message", [
    (None, "vault_data.era_data_source is required for era binary builds"),
    ("", "vault_data.era_data_source must point to a .pyx source, got ."),
    ("vault/era_9/missing.pyx", "Required era binary source is missing: vault/era_9/missing.pyx"),
    ("vault/era_9/x.PYX", "vault_data.era_data_source must point to a .pyx source, got vault/era_9/x.PYX"),
    ("vault/era_9/.pyx", "vault_data.era_data_source must point to a .pyx source, got vault/era_9/.pyx"),
    ("vault/era_9/x.pyx.bak", "vault_data.era_data_source must point to a .pyx source, got vault/era_9/x.pyx.bak"),
])
def test_vault_source_refusals(dep, era, build_dir, era_data, message):
    for name in ("x.PYX", ".pyx", "x.pyx.bak"):
        write(era / name)
    with pytest.raises(dep.BuildError) as err:
        dep._prepare_era_binary_sources(build_dir, _vault(era_data, None))  # backtester missing too
    assert str(err.value) == message
    assert list(build_dir.iterdir()) == []


def test_a_missing_field_counts_as_missing(dep, era):
    with pytest.raises(dep.BuildError, match="^vault_data.backtester_source is required for era binary builds$"):
        dep._required_vault_source(object(), "backtester_source", ".pyx")
    write(era / "x.tar.pyx")
    assert dep._required_vault_source(_vault("vault/era_9/x.tar.pyx", None), "era_data_source", ".pyx") == \
        Path("vault/era_9/x.tar.pyx")


def test_the_support_include_beside_the_backtester_wins(dep, checkout, era, build_dir, tmp_path):
    own = tmp_path / "elsewhere/simulator_engine"
    write(own / "backtest.pyx", "no blocks\n")
    write(own / "backtest_standalone_support.pxi", "beside")
    write(tmp_path / "elsewhere/obfuscation/_openssl_hmac.h", "own hmac")
    dep._prepare_era_binary_sources(build_dir, _vault(era / "era_data.pyx", own / "backtest.pyx"))
    assert (build_dir / "standalone_support.pxi").read_text() == "beside"
    assert (build_dir / "_openssl_hmac.h").read_text() == "own hmac"
    # Not canonical: the copy without import blocks is staged unchanged.
    assert (build_dir / "backtester.pyx").read_text() == "no blocks\n"


def test_support_files_are_searched_under_the_repository_roots(dep, checkout, era, build_dir, tmp_path):
    plain = tmp_path / "plain"
    write(plain / "backtest.pyx", deploy_kit.BACKTEST_SOURCE)
    dep._prepare_era_binary_sources(build_dir, _vault(era / "era_data.pyx", plain / "backtest.pyx"))
    # Found under the working directory, the checkout.
    assert (build_dir / "standalone_support.pxi").read_text() == "# standalone registries\n"


def test_a_missing_support_file_lists_every_place_tried(dep, checkout, era, build_dir):
    (checkout / "src/simulator_engine/backtest_standalone_support.pxi").unlink()
    (checkout / "src/obfuscation/_openssl_hmac.h").unlink()
    canonical = checkout / "src/simulator_engine/backtest.pyx"
    with pytest.raises(dep.BuildError) as err:
        dep._prepare_era_binary_sources(build_dir, _vault(era / "era_data.pyx", canonical))
    message = str(err.value)
    prefix = "Required standalone backtester support include is missing; checked: "
    assert message.startswith(prefix)
    checked = eval(message[len(prefix):])
    roots = dep._candidate_repo_roots(canonical)
    rel = Path("src/simulator_engine/backtest_standalone_support.pxi")
    expected = [str(canonical.parent / "backtest_standalone_support.pxi")]
    for root in roots:
        if str(root / rel) not in expected:
            expected.append(str(root / rel))
    assert checked == expected
    assert list(build_dir.iterdir()) == []

    write(checkout / "src/simulator_engine/backtest_standalone_support.pxi")
    with pytest.raises(dep.BuildError) as err:
        dep._prepare_era_binary_sources(build_dir, _vault(era / "era_data.pyx", canonical))
    checked = eval(str(err.value).split("checked: ", 1)[1])
    hmac = str(checkout / "src/obfuscation/_openssl_hmac.h")
    assert str(err.value).startswith("Required standalone HMAC header is missing; checked: ")
    assert checked[0] == hmac and checked.count(hmac) == 1


def test_places_this_user_cannot_reach_are_no_candidates(dep, nobody_tmp):
    # A start or a candidate under another user's private directory (the
    # package installed there, say) is passed over; the checks raised
    # PermissionError and ended the build.
    private = nobody_tmp / "private"
    (private / "src").mkdir(parents=True)
    write(private / "src/support.pxi")
    private.chmod(0o700)
    found = write(nobody_tmp / "open/support.pxi")

    def look():
        roots = dep._candidate_repo_roots(private / "src/backtest.pyx")
        hit = dep._resolve_standalone_support_file(private / "src/backtest.pyx", [private / "src/support.pxi", found],
                                                    Path("src/support.pxi"), "include")
        return roots[:2], hit

    assert run_in_child(look) == ([private / "src", private], found)


def test_repository_roots(dep, checkout, tmp_path):
    module_dir = Path(dep.__file__).resolve().parent
    roots = dep._candidate_repo_roots(checkout / "src/simulator_engine/backtest.pyx")
    texts = [str(r) for r in roots]
    assert len(texts) == len(set(texts))
    assert roots[:3] == [checkout / "src/simulator_engine", checkout / "src", checkout]
    assert roots.index(module_dir) > roots.index(Path("/"))
    assert dep._candidate_repo_roots(Path("backtest.pyx"))[0] == Path(".")
    relative = dep._candidate_repo_roots(Path("src/simulator_engine"))
    assert relative[:3] == [Path("src/simulator_engine"), Path("src"), Path(".")]
    assert checkout in relative  # the working directory, told apart from "." by its text


def test_a_bare_backtester_name_looks_for_the_hmac_header_in_the_working_directory(dep, checkout, era, build_dir):
    write(checkout / "backtest.pyx", "no blocks\n")
    write(checkout / "backtest_standalone_support.pxi", "here")
    write(checkout / "obfuscation/_openssl_hmac.h", "cwd hmac")
    dep._prepare_era_binary_sources(build_dir, _vault(era / "era_data.pyx", "backtest.pyx"))
    assert (build_dir / "_openssl_hmac.h").read_text() == "cwd hmac"


def test_canonical_source_and_its_symlink_are_rewritten_strictly(dep, checkout, era, build_dir, tmp_path):
    canonical = checkout / "src/simulator_engine/backtest.pyx"
    link = tmp_path / "link/backtest.pyx"
    link.parent.mkdir()
    link.symlink_to(canonical)
    copy = tmp_path / "copy/backtest.pyx"
    copy.parent.mkdir()
    shutil.copy(canonical, copy)
    assert dep._is_canonical_backtester_source(canonical)
    assert dep._is_canonical_backtester_source(link)
    assert not dep._is_canonical_backtester_source(copy)

    canonical.write_text("no blocks at all\n")
    with pytest.raises(dep.BuildError, match="^backtester.pyx import block changed; standalone staging needs review$"):
        dep._prepare_era_binary_sources(build_dir, _vault(era / "era_data.pyx", link))
    # The copies were made before the rewrite refused.
    assert (build_dir / "backtester.pyx").read_text() == "no blocks at all\n"


def test_a_copy_error_is_a_build_error_with_its_cause(dep, checkout, era, build_dir):
    write(era / "era_data.pxd", "decl")
    (build_dir / "era_data.pxd").mkdir()
    with pytest.raises(dep.BuildError) as err:
        dep._prepare_era_binary_sources(build_dir, _vault(era / "era_data.pyx",
                                                          checkout / "src/simulator_engine/backtest.pyx"))
    assert str(err.value).startswith("Failed to stage era binary sources: [Errno 21] Is a directory")
    assert isinstance(err.value.__cause__, IsADirectoryError)
    assert (build_dir / "era_data.pyx").is_file() and (build_dir / "backtester.pyx").is_file()


def _nobody():
    import pwd
    entry = pwd.getpwnam("nobody")
    return entry.pw_uid, entry.pw_gid


_needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="a file of another user needs root to make")


# A backtester copy in a shared place (such as /tmp) looks for its HMAC
# header in that place's "obfuscation" directory, which any user can make.
@pytest.mark.parametrize("plant", [
    pytest.param(lambda f: os.chown(f, *_nobody()), id="owned-by-another-user", marks=_needs_root),
    pytest.param(lambda f: f.chmod(0o666), id="writable-by-anyone"),
])
def test_a_support_file_other_users_can_change_is_never_staged(dep, checkout, era, build_dir, tmp_path, plant):
    shared = tmp_path / "shared"
    copy_dir = shared / "release"
    write(copy_dir / "backtest.pyx", deploy_kit.BACKTEST_SOURCE)
    write(copy_dir / "backtest_standalone_support.pxi", "# mine\n")
    planted = write(shared / "obfuscation/_openssl_hmac.h", "/* not ours */\n")
    plant(planted)
    with pytest.raises(dep.BuildError, match=r"^Refusing to stage .*_openssl_hmac\.h: it can be changed by other "
                                             r"users \(owner uid \d+, mode 0\d{3}\)$"):
        dep._prepare_era_binary_sources(build_dir, _vault(era / "era_data.pyx", copy_dir / "backtest.pyx"))
    assert not (build_dir / "_openssl_hmac.h").exists()

    # The same header of this user's own, with its mode and times, is staged.
    planted.unlink()
    mine = write(shared / "obfuscation/_openssl_hmac.h", "/* ours */\n")
    mine.chmod(0o640)
    os.utime(mine, (1_000_000, 2_000_000))
    dep._prepare_era_binary_sources(build_dir, _vault(era / "era_data.pyx", copy_dir / "backtest.pyx"))
    staged = build_dir / "_openssl_hmac.h"
    assert staged.read_text() == "/* ours */\n"
    assert (staged.stat().st_mode & 0o7777, staged.stat().st_mtime) == (0o640, 2_000_000)


def test_a_read_only_checkout_is_staged_for_its_owner(dep, nobody_tmp):
    # Every staged file keeps its source's mode, the rewritten backtester too;
    # run as "nobody", since root writes read-only files regardless.
    def stage():
        root = deploy_kit.read_only_checkout(nobody_tmp / "repo")
        os.chdir(root)
        era_data = write(root / "vault/era_data.pyx", "era")
        era_data.chmod(0o444)
        build = nobody_tmp / "build"
        build.mkdir()
        dep._prepare_era_binary_sources(build, _vault(era_data, root / "src/simulator_engine/backtest.pyx"))
        return ({p.name: p.stat().st_mode & 0o7777 for p in build.iterdir()},
                ROOT_IMPORTS in (build / "backtester.pyx").read_text())

    modes, root_imports_left = run_in_child(stage)
    assert modes == {name: 0o444 for name in ["era_data.pyx", "backtester.pyx", "standalone_support.pxi",
                                              "_openssl_hmac.h"]}
    assert not root_imports_left
