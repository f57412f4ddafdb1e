#!/usr/bin/env bash
# The first thing to run on a fresh machine: make .venv, install the package
# into it, and run a 60 s search against the local platform stand-in
#   (tallowmere local search; options pass through: --seconds, --jobs, --data-dir, --seed, --null-era).
# Everything it keeps is in ~/.tallowmere-local/ (wallet, synced era, ledger tracking.db, logs).
# VENV names another directory for the environment, as for tools/install-venv.
set -euo pipefail
# The search runs where the script was started: a relative --data-dir names
# a directory there, not in the source tree the install runs in.
here="$PWD"
cd "$(dirname "$0")/.."
tools/install-venv
# The environment install-venv made (VENV, relative to the tree, or .venv).
tallowmere="$(cd "${VENV:-.venv}" && pwd)/bin/tallowmere"
echo
cd "$here"
exec "$tallowmere" local search "$@"
