"""Per-OS service installers of the local runner's supervisor.

Each module offers ``install()``, ``uninstall()``, ``status()`` and ``stop()``
(reports: plain mappings) and ``render_template()`` / ``template_path()`` for
its service definition. ``linux`` installs a systemd user unit; ``macos`` and
``windows`` are not supported on this build and say so in every report.
"""
