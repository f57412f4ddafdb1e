"""The bearer-transport rule: HTTPS always, plain HTTP only to a loopback host."""

from __future__ import annotations

import pytest

from tallowmere._wire_shield import _is_loopback_host, validate_bearer_transport_url

PREFIX = "bearer tokens require HTTPS except explicit loopback transports; got "


@pytest.mark.parametrize("url", [
    "https://example.com/api",
    "HTTPS://Example.COM:8443/x?q=1",
    "https:",                       # no host at all
    "https:///path",
    "http://localhost",
    "http://LocalHost:8000/api",
    "http://127.0.0.1/",
    "http://127.255.255.254:9/",
    "http://[::1]:8080/x",
    "http://user:secret@localhost:5000/",
    "HtTp://127.0.0.1:8080/",       # the http scheme in any case, too
    "HTTP://[0:0:0:0:0:0:0:1]/",
    "http://user:p@ss@localhost/",  # the host follows the last at sign
])
def test_accepted_urls_come_back_unchanged(url):
    assert validate_bearer_transport_url(url) is url


@pytest.mark.parametrize("url, scheme, host", [
    ("http://example.com/", "http", "example.com"),
    ("http://testserver/", "http", "testserver"),
    ("http://0.0.0.0:8000/", "http", "0.0.0.0"),
    ("http://127.1/", "http", "127.1"),
    ("http://127.000.000.001/", "http", "127.000.000.001"),
    ("http://localhost./", "http", "localhost."),
    ("http://api.localhost/", "http", "api.localhost"),
    ("http:///no-host", "http", "(none)"),
    ("http://:80/", "http", "(none)"),
    ("http://[::]/", "http", "::"),
    ("ftp://localhost/file", "ftp", "localhost"),
    ("ws://127.0.0.1/", "ws", "127.0.0.1"),
    ("file:///etc/passwd", "file", "(none)"),
    ("no colon at all", "", "(none)"),
    ("localhost:8080", "localhost", "(none)"),   # the splitter reads the host as a scheme
    # A loopback name elsewhere in the URL than the host proper.
    ("http://localhost@evil.example/", "http", "evil.example"),
    ("http://localhost:80@evil.example/", "http", "evil.example"),
    ("http://evil.example/@localhost", "http", "evil.example"),
    ("http://evil.example?@localhost", "http", "evil.example"),
    ("http://evil.example#@localhost", "http", "evil.example"),
    ("http://127.0.0.1.evil.example/", "http", "127.0.0.1.evil.example"),
    ("http://localhost.evil.example:80/", "http", "localhost.evil.example"),
    ("http://[2001:db8::1]:80/", "http", "2001:db8::1"),
])
def test_refused_urls_name_scheme_and_host(url, scheme, host):
    with pytest.raises(ValueError) as info:
        validate_bearer_transport_url(url)
    assert str(info.value) == f"{PREFIX}scheme={scheme!r} host={host!r}"


def test_refusal_never_shows_credentials_port_or_path():
    with pytest.raises(ValueError) as info:
        validate_bearer_transport_url("http://alice:hunter2@Example.org:8080/p/a?token=t#frag")
    message = str(info.value)
    assert message == f"{PREFIX}scheme='http' host='example.org'"
    for secret in ("alice", "hunter2", "8080", "sig=", "frag"):
        assert secret not in message


@pytest.mark.parametrize("url", ["http://[::1/", "http://::1]/", "http://[not-an-address]/"])
def test_malformed_brackets_fail_with_the_splitters_error(url):
    with pytest.raises(ValueError) as info:
        validate_bearer_transport_url(url)
    assert not str(info.value).startswith(PREFIX)


# The splitter's own checks quote the whole location (a character that NFKC
# turns into "@" or ":") or the first "[...]" of it: with brackets or such a
# character in the user information, that was the password or a piece of it.
@pytest.mark.parametrize("url, message", [
    ("http://u:[S3cretPw]@localhost/", "'***' does not appear to be an IPv4 or IPv6 address"),
    ("http://u:p[S3cretPw@[::1]:80/", "'***' does not appear to be an IPv4 or IPv6 address"),
    ("\t http://tok[S3cretPw]@localhost/", "'***' does not appear to be an IPv4 or IPv6 address"),
    ("http://u:S3cretPw\uff20x@localhost/", "netloc '***@localhost' contains invalid characters under NFKC normalization"),
    ("https://u:S3cretPw@h\uff1fx/", "netloc '***@h\uff1fx' contains invalid characters under NFKC normalization"),
    ("http://u:S3cretPw@[zz]/", "'zz' does not appear to be an IPv4 or IPv6 address"),  # the host's own fault
])
def test_the_splitters_error_masks_the_user_information(url, message):
    with pytest.raises(ValueError) as info:
        validate_bearer_transport_url(url)
    assert str(info.value) == message
    assert info.value.__context__ is None and info.value.__cause__ is None


# A bracketed literal is the whole host or nothing: with text before it, or
# other than a port after it, the splitter still reads the bracketed ::1 while
# an HTTP client would look the whole name up.
@pytest.mark.parametrize("url", [
    "http://evil.example[::1]/",
    "http://evil[::1]:8080/",
    "http://[::1]evil.example/",
    "http://[::1].evil.example/",
    "http://evil.example:[::1]/",
    "http://user@evil[::1]/",
    "https://evil.example[::1]/",
])
def test_text_around_a_bracketed_host_is_refused(url):
    with pytest.raises(ValueError, match=r"^Invalid IPv6 URL$"):
        validate_bearer_transport_url(url)


@pytest.mark.parametrize("url", ["http://[::1]/a[b]", "http://localhost/?q=[1]", "http://u:p@[::1]:80/x"])
def test_brackets_outside_the_host_or_around_all_of_it_pass(url):
    assert validate_bearer_transport_url(url) is url


@pytest.mark.parametrize("host, expected", [
    (None, False), ("", False), ("localhost", True), ("LOCALHOST", True), ("localhost.", False),
    ("127.0.0.1", True), ("127.8.9.10", True), ("::1", True), ("0:0:0:0:0:0:0:1", True),
    ("0.0.0.0", False), ("::", False), ("10.0.0.1", False), ("127.1", False), ("0x7f000001", False),
    ("2130706433", False), ("127.0.0.01", False), ("example.com", False),
])
def test_loopback_hosts(host, expected):
    assert _is_loopback_host(host) is expected
