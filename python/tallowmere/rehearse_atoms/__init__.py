"""Metaparameters of the transform pipeline and checks of a graph's shape."""
