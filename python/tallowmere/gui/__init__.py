"""The local GUI: its HTTP routes and the services they use (served by the local server)."""
