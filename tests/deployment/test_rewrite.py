"""The standalone rewrite of the staged backtester source."""

from __future__ import annotations

import os

import pytest

from child_kit import run_in_child
from deploy_kit import REGISTRY_IMPORTS, REGISTRY_REPLACEMENT, ROOT_IMPORTS, ROOT_REPLACEMENT

IMPORT_REVIEW = "backtester.pyx import block changed; standalone staging needs review"
REGISTRY_REVIEW = "backtester.pyx registry import block changed; standalone staging needs review"


def test_block_sizes():
    assert (len(ROOT_IMPORTS), len(ROOT_REPLACEMENT)) == (168, 33)
    assert (len(REGISTRY_IMPORTS), len(REGISTRY_REPLACEMENT)) == (1113, 72)


@pytest.mark.parametrize("strict", [True, False])
@pytest.mark.parametrize("text, expected", [
    ("head\n" + ROOT_IMPORTS + "mid\n" + REGISTRY_IMPORTS + "tail\n",
     "head\n" + ROOT_REPLACEMENT + "mid\n" + REGISTRY_REPLACEMENT + "tail\n"),
    (REGISTRY_IMPORTS + "x = 1\n" + ROOT_IMPORTS, REGISTRY_REPLACEMENT + "x = 1\n" + ROOT_REPLACEMENT),
    (ROOT_IMPORTS + REGISTRY_IMPORTS + ROOT_IMPORTS + REGISTRY_IMPORTS,
     ROOT_REPLACEMENT + REGISTRY_REPLACEMENT + ROOT_IMPORTS + REGISTRY_IMPORTS),
])
def test_both_blocks_are_replaced_once(dep, tmp_path, text, expected, strict):
    path = tmp_path / "backtester.pyx"
    path.write_text(text)
    dep._rewrite_backtester_for_agent_distribution(path, strict)
    assert path.read_text() == expected
    assert len(text) - len(expected) == (168 - 33) + (1113 - 72)


def test_crlf_sources_match_and_come_back_with_lf(dep, tmp_path):
    path = tmp_path / "backtester.pyx"
    text = "a\n" + ROOT_IMPORTS + REGISTRY_IMPORTS + "b\n"
    path.write_bytes(text.replace("\n", "\r\n").encode())
    dep._rewrite_backtester_for_agent_distribution(path)
    assert path.read_bytes() == ("a\n" + ROOT_REPLACEMENT + REGISTRY_REPLACEMENT + "b\n").replace(
        "\n", os.linesep).encode()


def test_lenient_call_leaves_a_source_without_blocks_untouched(dep, tmp_path):
    path = tmp_path / "backtester.pyx"
    path.write_bytes(b"plain\r\nsource\r")
    os.utime(path, (1_000_000, 1_000_000))
    dep._rewrite_backtester_for_agent_distribution(path, strict=False)
    assert path.read_bytes() == b"plain\r\nsource\r"
    assert path.stat().st_mtime == 1_000_000
    with pytest.raises(dep.BuildError, match=f"^{IMPORT_REVIEW}$"):
        dep._rewrite_backtester_for_agent_distribution(path)


@pytest.mark.parametrize("strict", [True, False])
@pytest.mark.parametrize("text, message", [
    (ROOT_IMPORTS + "x\n", REGISTRY_REVIEW),
    (REGISTRY_IMPORTS + "x\n", IMPORT_REVIEW),
    (ROOT_IMPORTS.replace("CostResult\n", "CostResult \n") + REGISTRY_IMPORTS, IMPORT_REVIEW),
    (ROOT_IMPORTS + REGISTRY_IMPORTS.replace("    ", "  "), REGISTRY_REVIEW),
    (ROOT_IMPORTS + REGISTRY_IMPORTS[:-1], REGISTRY_REVIEW),
    ("\n".join(reversed(ROOT_IMPORTS.splitlines())) + "\n" + REGISTRY_IMPORTS, IMPORT_REVIEW),
])
def test_changed_blocks_are_refused_without_writing(dep, tmp_path, text, message, strict):
    path = tmp_path / "backtester.pyx"
    path.write_text(text)
    with pytest.raises(dep.BuildError) as err:
        dep._rewrite_backtester_for_agent_distribution(path, strict)
    assert str(err.value) == message
    assert err.value.__cause__ is None
    assert path.read_text() == text


def test_read_write_and_decoding_failures(dep, tmp_path):
    with pytest.raises(dep.BuildError, match="^Failed to read staged backtester source: ") as err:
        dep._rewrite_backtester_for_agent_distribution(tmp_path / "missing.pyx")
    assert isinstance(err.value.__cause__, FileNotFoundError)

    path = tmp_path / "backtester.pyx"
    path.write_bytes(b"\xff\xfe" + ROOT_IMPORTS.encode())
    with pytest.raises(UnicodeDecodeError):
        dep._rewrite_backtester_for_agent_distribution(path)


def file_size_limit(nbytes):
    """A child's set-up: writes past `nbytes` fail with EFBIG (the signal
    that would end the process is ignored)."""
    def prepare():
        import resource
        import signal

        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (nbytes, nbytes))
    return prepare


def test_a_write_failure_is_reported_with_its_cause(dep, tmp_path):
    path = tmp_path / "backtester.pyx"
    path.write_text(ROOT_IMPORTS + REGISTRY_IMPORTS)

    def rewrite():
        try:
            dep._rewrite_backtester_for_agent_distribution(path)
        except dep.BuildError as e:
            return str(e), type(e.__cause__).__mro__
        return None

    message, cause_mro = run_in_child(rewrite, prepare=file_size_limit(1), drop=False)
    assert message.startswith("Failed to write staged standalone backtester source: ")
    assert OSError in cause_mro


def test_a_read_only_staged_copy_is_rewritten_and_keeps_its_mode(dep, nobody_tmp):
    # The staged copy carries its source's mode: from a read-only checkout it
    # is read-only for its owner too (root would not notice, so "nobody" runs it).
    def rewrite():
        path = nobody_tmp / "backtester.pyx"
        path.write_text("a\n" + ROOT_IMPORTS + REGISTRY_IMPORTS)
        path.chmod(0o444)
        dep._rewrite_backtester_for_agent_distribution(path)
        return path.read_text(), path.stat().st_mode & 0o7777, sorted(p.name for p in nobody_tmp.iterdir())

    assert run_in_child(rewrite) == ("a\n" + ROOT_REPLACEMENT + REGISTRY_REPLACEMENT, 0o444, ["backtester.pyx"])


def test_a_failed_write_leaves_the_staged_copy_whole(dep, tmp_path):
    build = tmp_path / "build"
    build.mkdir()
    path = build / "backtester.pyx"
    text = ROOT_IMPORTS + REGISTRY_IMPORTS + "# body\n" * 512
    path.write_text(text)

    def rewrite():
        try:
            dep._rewrite_backtester_for_agent_distribution(path)
        except dep.BuildError as e:
            return str(e).split(":")[0]
        return None

    assert run_in_child(rewrite, prepare=file_size_limit(1024), drop=False) == \
        "Failed to write staged standalone backtester source"
    assert path.read_text() == text
    assert [p.name for p in build.iterdir()] == ["backtester.pyx"]


def test_a_link_is_rewritten_through_to_its_target(dep, tmp_path):
    target = tmp_path / "real.pyx"
    target.write_text(ROOT_IMPORTS + REGISTRY_IMPORTS)
    link = tmp_path / "backtester.pyx"
    link.symlink_to(target)
    dep._rewrite_backtester_for_agent_distribution(link)
    assert link.is_symlink() and target.read_text() == ROOT_REPLACEMENT + REGISTRY_REPLACEMENT


def test_a_writable_copy_in_a_closed_directory_is_rewritten_in_place(dep, nobody_tmp):
    def rewrite():
        closed = nobody_tmp / "closed"
        closed.mkdir()
        path = closed / "backtester.pyx"
        path.write_text(ROOT_IMPORTS + REGISTRY_IMPORTS)
        closed.chmod(0o555)
        dep._rewrite_backtester_for_agent_distribution(path)
        return path.read_text(), sorted(p.name for p in closed.iterdir())

    assert run_in_child(rewrite) == (ROOT_REPLACEMENT + REGISTRY_REPLACEMENT, ["backtester.pyx"])
