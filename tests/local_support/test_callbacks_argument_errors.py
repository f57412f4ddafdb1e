"""A refused callback registration does not quote the webhook URL or its headers."""

from __future__ import annotations

from refusal_kit import SECRET, assert_quiet_refusal

from tallowmere.callbacks import list_callbacks, register_callback


def test_register_refuses_without_url_or_headers(tmp_path):
    url = f"https://hooks.invalid/{SECRET}"
    headers = {"Authorization": f"Bearer {SECRET}"}
    for call in (
        lambda: register_callback(data_dir=str(tmp_path), callback_type="webhook", url=url, header=headers),
        lambda: register_callback(str(tmp_path), "webhook", url=url, headers=headers),
    ):
        assert_quiet_refusal(call, "register_callback")
    assert list_callbacks(data_dir=str(tmp_path)) == []
    register_callback(data_dir=str(tmp_path), callback_type="webhook", url=url, headers=headers)
    assert len(list_callbacks(data_dir=str(tmp_path))) == 1
