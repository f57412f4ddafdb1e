"""The local runner: the loopback supervisor of the local simulation server and its service installers."""
