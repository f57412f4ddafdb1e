#!/usr/bin/env bash
# The first thing to run on a fresh machine: make .venv, install the package
# into it, and run a 60 s search against the local platform stand-in
#   (tallowmere local search; options pass through: --seconds, --jobs, --data-dir, --seed, --null-era).
# Everything it keeps is in ~/.tallowmere-local/ (wallet, synced era, ledger tracking.db, logs).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-venv
echo
exec .venv/bin/tallowmere local search "$@"
