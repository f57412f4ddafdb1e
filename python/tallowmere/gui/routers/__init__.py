"""HTTP routers of the GUI: backtest jobs and era information."""
