"""Era control as clients see it over HTTP: close announcements, closing,
called-off closes, advances, manifest versions, the minimum library version."""

from __future__ import annotations

import ssl
import urllib.request

import pytest

from tallowmere._platform_standin import changed_file_version, next_fixture_era


def current(api):
    answer = api.get("/era/current")
    assert answer.status_code == 200
    return answer.json()


def test_era_lifecycle(api, state, era1, tmp_path):
    assert current(api) == {"era_id": 1, "state": "active", "next_closing_at": None,
                            "min_library_version": "0.0.0", "valid_universe_id": "hltop100"}
    state.announce_close("2025-02-01T00:00:00Z")
    assert current(api)["next_closing_at"] == "2025-02-01T00:00:00Z"
    state.close_era()
    assert current(api)["state"] == "closing"
    assert api.get("/data/manifest").json()["era_id"] == 1  # a closing era still serves its data
    state.call_off_close()
    assert current(api)["state"] == "active" and current(api)["next_closing_at"] is None
    with pytest.raises(ValueError, match="not closing"):
        state.call_off_close()

    era2 = next_fixture_era(era1, tmp_path / "era2")
    state.advance(era2, min_library_version="0.2.0")
    assert current(api) == {"era_id": 2, "state": "active", "next_closing_at": None,
                            "min_library_version": "0.2.0", "valid_universe_id": "hltop100"}
    assert [(e["era_id"], e["state"]) for e in api.get("/eras").json()["eras"]] == [(1, "closed"), (2, "active")]
    assert api.get("/eras").json()["eras"][1]["universes"] == [{"id": "hltop100", "universe_rule_id": 10}]
    manifest = api.get("/data/manifest").json()
    assert manifest["era_id"] == 2 and manifest["base_url"].endswith("/releases/era2-v1")
    assert api.get("/data/manifest/version").json() == {"version": 1, "era_id": 2}
    seed = api.get("/data/shuffle")
    assert seed.headers["x-era-id"] == "2" and seed.content == era2.seed and len(seed.content) == 60
    state.set_min_library_version("0.3.0")
    assert current(api)["min_library_version"] == "0.3.0"

    state.between_eras()
    assert current(api) == {"era": None, "state": "between_eras"}
    for endpoint in ("/data/manifest", "/data/manifest/version", "/data/shuffle"):
        assert api.get(endpoint).status_code == 503
    assert [e["state"] for e in api.get("/eras").json()["eras"]] == ["closed", "closed"]
    with pytest.raises(ValueError, match="no later era"):
        state.advance()


def test_nested_era_record(api, state):
    state.era_current_form = "nested"
    state.close_era()
    assert current(api) == {"state": "closing", "era": {"era_id": 1, "next_closing_at": None,
                                                        "min_library_version": "0.0.0",
                                                        "valid_universe_id": "hltop100"}}


def test_new_manifest_version_keeps_old_release_served(api, state, era1, tmp_path):
    old = api.get("/data/manifest").json()
    v2 = changed_file_version(era1, tmp_path / "v2")
    state.publish_version(v2)
    new = api.get("/data/manifest").json()
    assert api.get("/data/manifest/version").json() == {"version": 2, "era_id": 1}
    changed = [rel for rel in new["files"] if new["files"][rel] != old["files"][rel]]
    assert changed == [era1.feature_path(era1.feature_names[0])]
    for manifest, fixture in ((old, era1), (new, v2)):
        # Its own context: the shared opener keeps the trust of its first use.
        with urllib.request.urlopen(f"{manifest['base_url']}/{changed[0]}",
                                    context=ssl.create_default_context()) as answer:
            assert answer.read() == fixture.read(changed[0])
    with pytest.raises(ValueError, match="not newer"):
        state.publish_version(v2)
