"""Local stand-ins for the platform's data-platform modules."""
