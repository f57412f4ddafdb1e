"""Registered profit-and-loss engine names."""
