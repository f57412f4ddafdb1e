"""Latitudinal rotations: cross-sectional operators across instruments at one step."""
