"""Collection rotations: operators within groups of instruments."""
