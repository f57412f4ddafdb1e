"""A loopback stand-in of the platform: its HTTP API (authentication, eras,
data manifests, the shuffle seed, `/data/files`, the signal service), the
public object store over HTTPS, and fixture eras to serve. See
docs/platform-standin.md."""

from .app import create_app
from .fixture import (DEFAULT_FEATURES, FEATURE_IDS, GROUP_FEATURE_ID, FixtureEra, FixtureFile, build_fixture_era,
                      changed_file_version, fixture_cycle_charter, next_fixture_era, platform_tag, read_fixture_era)
from .server import StandinServer
from .state import DEFAULT_INVITE_CODE, EraRecord, Fault, PlatformState, RequestRecord, Submission
from .store import SubmissionStore

__all__ = [
    "DEFAULT_FEATURES", "DEFAULT_INVITE_CODE", "EraRecord", "FEATURE_IDS", "Fault", "FixtureEra", "FixtureFile",
    "GROUP_FEATURE_ID", "PlatformState", "RequestRecord", "StandinServer", "Submission", "SubmissionStore",
    "build_fixture_era", "changed_file_version", "create_app", "fixture_cycle_charter", "next_fixture_era",
    "platform_tag", "read_fixture_era",
]
