"""The local server: its store, the store migration and the pipeline fallbacks."""
