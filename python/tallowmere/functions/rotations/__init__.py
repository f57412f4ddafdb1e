"""Rotation operators, one package per family, on the shared rotation base."""
