"""Longitudinal rotations: operators over each instrument's own history (rolling windows)."""
