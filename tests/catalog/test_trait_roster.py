"""Market feature identifiers: prefixes and descriptions."""

from __future__ import annotations

import pytest

import tallowmere._trait_roster as traits
from tallowmere._trait_roster import TRAIT_ROSTER, feature_description, feature_prefix, trait_roster_records

RECORDS = [
    ("feature_returns_perp_d31a72", "returns", "Returns (perpetuals)"),
    ("feature_funding_perp_84e0c1", "funding", "Funding (perpetuals)"),
    ("feature_volume_spot_2f93b6", "volume", "Volume (spot)"),
    ("feature_oi_change_perp_44a8e0", "oi", "Open interest change (perpetuals)"),
    ("feature_orderbook_spread_perp_c70d23", "orderbook", "Orderbook spread (perpetuals)"),
    ("feature_orderbook_depth_perp_91a4c8", "orderbook", "Orderbook depth (perpetuals)"),
    ("feature_orderbook_imbalance_perp_b62e09", "orderbook", "Orderbook imbalance (perpetuals)"),
    ("feature_returns_equity_b08f15", "returns", "Returns (equities)"),
    ("feature_returns_fx_e2c317", "returns", "Returns (FX)"),
    ("feature_returns_apac_perp_75bf42", "returns", "Returns apac (perpetuals)"),
    ("feature_volatility_realized_perp_5d92e1", "volatility", "Volatility realized (perpetuals)"),
    ("feature_volatility_implied_perp_6c47b3", "volatility", "Volatility implied (perpetuals)"),
    ("feature_basis_perp_3f08ad", "basis", "Basis (perpetuals)"),
    ("feature_funding_premium_perp_dc1e74", "funding", "Funding premium (perpetuals)"),
    ("feature_trade_count_perp_8a52f0", "trade", "Trade count (perpetuals)"),
    ("feature_trade_size_skew_perp_e1b906", "trade", "Trade size skew (perpetuals)"),
    ("feature_arrival_rate_perp_72cd84", "arrival", "Arrival rate (perpetuals)"),
    ("feature_quote_intensity_perp_a4b913", "quote", "Quote intensity (perpetuals)"),
    ("feature_book_pressure_perp_56e2c0", "book", "Book pressure (perpetuals)"),
    ("feature_aggressor_imbalance_perp_19df45", "aggressor", "Aggressor imbalance (perpetuals)"),
]


def test_roster_and_records():
    assert type(TRAIT_ROSTER) is tuple and TRAIT_ROSTER == tuple(r[0] for r in RECORDS)
    first, second = trait_roster_records(), trait_roster_records()
    assert [list(r) for r in first] == [["name", "prefix", "description"]] * 20
    assert [tuple(r.values()) for r in first] == RECORDS
    assert first == second and first is not second and first[0] is not second[0]
    # The caller owns what it got: changing it leaves later records as they were.
    first[0]["name"], first[1]["description"] = "changed", "changed"
    first.append({"name": "extra"})
    assert [tuple(r.values()) for r in trait_roster_records()] == RECORDS


def test_label_tables():
    assert list(traits._MARKET_LABELS.items()) == [
        ("apac", "APAC perpetuals"), ("equity", "equities"), ("fx", "FX"), ("perp", "perpetuals"),
        ("spot", "spot")]
    terms = traits._TERM_LABELS
    assert len(terms) == 24 and list(terms) == sorted(terms)
    assert {k: v for k, v in terms.items() if k != v} == {"oi": "open interest"}


@pytest.mark.parametrize("name, prefix, description", [
    ("feature_x_apac_00aa11", "x", "X (APAC perpetuals)"),        # apac as the last core word is a market
    ("feature_perp_123abc", "perp", "Perp (perpetuals)"),         # core holds only the market word
    ("feature_fx_123abc", "fx", "Fx (FX)"),
    ("feature_returns_PERP_123abc", "returns", "Returns PERP"),   # capitals are no market
    ("feature_perp_returns_00", "perp", "Perp returns"),          # a market word elsewhere is a word
    ("feature_volume_notahex", "volume", "Volume"),              # three parts: the middle is the core
    ("feature__abc123", "", ""),                                  # empty core word, empty prefix
    ("feature_oi__x", "oi", "Open interest"),                     # an empty part stays, then is stripped
    ("feature_a__b_spot_1", "a", "A  b (spot)"),                  # inner blanks are kept
    ("feature_ßeta_1", "ßeta", "SSeta"),                          # the interpreter's own upper-casing
    ("returns", "returns", "Returns"),
    ("volume_spot", "volume", "Volume spot"),
    ("Feature_returns_perp_1", "Feature", "Feature returns perp 1"),
    ("feature_RETURNS", "RETURNS", "Feature returns"),            # step 1 lowers the rest
    ("feature_", "", "Feature "),
    ("", "", ""),
    ("_x", "", " x"),
])
def test_prefix_and_description(name, prefix, description):
    assert feature_prefix(name) == prefix
    assert feature_description(name) == description


def test_arguments():
    assert feature_prefix(name="feature_oi_change_perp_44a8e0") == "oi"
    assert feature_description(name="volume_spot") == "Volume spot"
    with pytest.raises(TypeError):
        feature_prefix()
    with pytest.raises(TypeError):
        feature_description("a", "b")
    with pytest.raises(TypeError):
        feature_prefix(label="x")
    with pytest.raises(TypeError):
        trait_roster_records(1)
    with pytest.raises(AttributeError):
        feature_prefix(7)
    with pytest.raises(TypeError):
        feature_description(b"feature_x_1")
