"""Reductions: operators that turn many signals' weights and profit and loss into one weight vector."""
