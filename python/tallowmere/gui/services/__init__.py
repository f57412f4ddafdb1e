"""Services behind the GUI routes, such as the canonical expression text."""
