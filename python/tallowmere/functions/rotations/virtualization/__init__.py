"""Virtualization rotations: operators run on virtual instruments built from pairs and baskets."""
