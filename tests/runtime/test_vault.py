"""The era vault and the per-era initialisation: the three markers callers
classify by, the evaluator's own vault operations and the reconstruction."""

from __future__ import annotations

import pathlib

import pytest

from tallowmere._runtime import VaultError, era_vault

SECRET = bytes(range(32))


def seed_of(runtime):
    return pathlib.Path(runtime.data_dir, "shuffle_seed.enc").read_bytes()


@pytest.mark.parametrize("case, marker", [
    ("repeat", "vault already initialized"),
    ("other_era", "era mismatch"),
    ("other_secret", "invalid credentials"),
    ("short_seed", "invalid credentials"),
    ("text_secret", "invalid credentials"),
    ("foreign_seed", "invalid credentials"),
])
def test_era_data_module_markers(runtime, case, marker):
    """The era data module, loaded from the data directory, checks against the synced seed and its era."""
    mod, seed, era = runtime.era_data, seed_of(runtime), runtime.era_id
    assert mod.__file__ == str(pathlib.Path(runtime.data_dir, mod.__file__).resolve())
    mod.initialize(seed, SECRET, era)
    args = {"repeat": (seed, SECRET, era), "other_era": (seed, SECRET, era + 1),
            "other_secret": (seed, bytes(32), era), "short_seed": (seed[:59], SECRET, era),
            "text_secret": (seed, "x" * 32, era), "foreign_seed": (bytes(60), SECRET, era)}[case]
    with pytest.raises(VaultError) as info:
        mod.initialize(*args)
    message = str(info.value)
    assert marker in message
    assert seed.hex() not in message and SECRET.hex() not in message
    assert mod.is_initialized(era) and mod.current_era_id() == era  # a refusal leaves the open era alone


def test_markers_through_the_synced_vault_and_init_if_needed(runtime):
    vault, seed, era = runtime.vault, seed_of(runtime), runtime.era_id
    with pytest.raises(VaultError, match="vault not initialized"):
        vault.init_if_needed(era)
    with pytest.raises(VaultError, match="era mismatch: the synced manifest is era 1, not era 2"):
        vault.initialize(seed, SECRET, 2)
    vault.initialize(seed, SECRET, era)
    vault.init_if_needed(era)
    with pytest.raises(VaultError, match="vault already initialized"):
        vault.initialize(seed, SECRET, era)
    with pytest.raises(VaultError, match="era mismatch"):
        vault.init_if_needed(2)
    with pytest.raises(TypeError, match="era_id must be an integer"):
        vault.initialize(seed, SECRET, "1")


def test_evaluator_vault_operations_are_repeatable(runtime):
    """initialize_era_vault tolerates its own repeat (callers tolerate no text on that branch)."""
    ev, seed, era = runtime.evaluator, seed_of(runtime), runtime.era_id
    for _ in range(2):
        assert ev.initialize_era_vault(shuffle_blob=seed, wallet_secret=SECRET, era_id=era) is None
    with pytest.raises(VaultError, match="invalid credentials"):
        ev.initialize_era_vault(shuffle_blob=seed, wallet_secret=bytes(32), era_id=era)
    with pytest.raises(VaultError, match="era mismatch: this runtime holds era 1, not era 3"):
        ev.init_reconstruction(shuffle_blob=seed, wallet_secret=SECRET, era_id=3)
    assert ev.reconstructed_era_id is None
    ev.init_reconstruction(shuffle_blob=seed, wallet_secret=SECRET, era_id=era)
    assert ev.reconstructed_era_id == era


def test_reconstruction_opens_the_vault_itself_and_refuses_other_credentials(runtime):
    ev, seed, era = runtime.evaluator, seed_of(runtime), runtime.era_id
    ev.init_reconstruction(shuffle_blob=seed, wallet_secret=SECRET, era_id=era)
    assert runtime.era_data.verify(seed, SECRET, era)
    with pytest.raises(VaultError, match="invalid credentials"):
        ev.init_reconstruction(shuffle_blob=seed, wallet_secret=bytes(32), era_id=era)


def test_python_vault_checks_forms_and_follows_newer_eras():
    core = era_vault.VaultCore()
    seed = bytes(60)
    core.initialize(seed, SECRET, 4)
    with pytest.raises(VaultError, match="vault already initialized for era 4"):
        core.initialize(seed, SECRET, 4)
    with pytest.raises(VaultError, match="era mismatch: the vault holds era 4, newer than era 3"):
        core.initialize(seed, SECRET, 3)
    core.initialize(b"\x01" * 60, SECRET, 5)  # an era transition opens the next era
    assert core.current_era_id() == 5 and not core.verify(seed, SECRET, 5)
    with pytest.raises(VaultError, match="invalid credentials: the wallet secret must be 32 bytes, got 31"):
        core.initialize(seed, SECRET[:31], 6)


@pytest.mark.parametrize("pipe_at", ["shuffle_seed.enc", "shuffle_seed.enc.meta.json"])
def test_a_pipe_in_place_of_a_synced_file_is_refused_unread(tmp_path, pipe_at):
    """The vault of a data directory reads its synced files without waiting
    for a writer: a pipe there holds no seed."""
    import os
    import threading

    seed = bytes(range(60))
    (tmp_path / "shuffle_seed.enc").write_bytes(seed)
    (tmp_path / "shuffle_seed.enc.meta.json").write_text('{"era_id": 3}')
    pipe = tmp_path / pipe_at
    pipe.unlink()
    os.mkfifo(pipe)
    core = era_vault.VaultCore(lambda: str(tmp_path))
    outcome = []

    def open_era():
        try:
            core.initialize(seed, SECRET, 3)
            outcome.append(None)
        except VaultError as exc:
            outcome.append(str(exc))

    opener = threading.Thread(target=open_era, daemon=True)
    opener.start()
    opener.join(30)
    if opener.is_alive():  # the open waits for a writer: give it one, so the thread ends
        fd = os.open(pipe, os.O_WRONLY | os.O_NONBLOCK)
        os.close(fd)
        opener.join(30)
    assert outcome == ["the data directory holds no readable synced seed (OSError)"]
    assert not core.is_initialized()


def test_a_marker_nested_past_the_parser_is_no_synced_seed(tmp_path):
    seed = bytes(range(60))
    (tmp_path / "shuffle_seed.enc").write_bytes(seed)
    (tmp_path / "shuffle_seed.enc.meta.json").write_text("[" * 30000 + "]" * 30000)
    core = era_vault.VaultCore(lambda: str(tmp_path))
    with pytest.raises(VaultError, match=r"^the data directory holds no readable synced seed \(RecursionError\)$"):
        core.initialize(seed, SECRET, 3)
    assert not core.is_initialized()


class _Unprintable(Exception):
    def __str__(self):
        raise ValueError("no text")


class _ScriptedVault:
    def __init__(self, error):
        self.error, self.calls = error, []

    def initialize(self, blob, secret, era):
        self.calls.append("initialize")
        raise self.error

    def init_if_needed(self, era):
        self.calls.append("init_if_needed")


@pytest.mark.parametrize("error, raised", [
    (VaultError("vault already initialized for era 3"), None),  # the repeat marker: no error
    (VaultError("invalid credentials"), VaultError),
    (_Unprintable(), _Unprintable),  # no text to test: a refusal, itself and not a ValueError of its str()
])
def test_the_adapter_tolerates_only_the_repeat_marker(tmp_path, error, raised):
    from tallowmere._platform_standin import fixture_cycle_charter
    from tallowmere._runtime.adapter import RuntimeEvaluationAdapter

    vault = _ScriptedVault(error)
    ev = RuntimeEvaluationAdapter(data_dir=tmp_path, cycle_charter=fixture_cycle_charter(3, "hltop100", 40, 6),
                                  registry=object(), raw_vocabulary={"metadata": {}}, vault=vault)
    if raised is None:
        ev.initialize_era_vault(shuffle_blob=b"", wallet_secret=b"", era_id=3)
        assert vault.calls == ["initialize", "init_if_needed"]
    else:
        with pytest.raises(raised) as info:
            ev.initialize_era_vault(shuffle_blob=b"", wallet_secret=b"", era_id=3)
        assert info.value is error and vault.calls == ["initialize"]
