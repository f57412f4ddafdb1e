"""Loading of the per-era evaluation runtime and its local stand-ins."""
