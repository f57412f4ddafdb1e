"""Small shared utilities and constants."""
