"""Numeric constants shared across the package."""

# Minutes in a 365-day year: the default annualisation factor of pools whose
# statistics are computed on one-minute bars.
MINUTES_PER_YEAR = 365 * 24 * 60
