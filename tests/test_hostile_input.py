"""Hostile and misused input across the protocol core: every parser keeps the
HeaderMap invariants, framing headers are never skipped, URLs and proxy
strings follow one grammar, and the HTTP/1 framing rules hold up."""
import pytest

from wirelet import _wirelet as w
from wirelet._wirelet import H1BodyDecoder, H1Codec, H1ParseError, HeaderMap, ProxyMatcher

# ---------------------------------------------------------------- one header invariant, every parser

HOSTILE = [
    (b"a\x00", b"v"), (b"a b", b"v"), (b"a\x7f", b"v"), (b"\xffa", b"v"), (b"A\x01", b"v"),
    (b"", b"v"), (b"n" * 65536, b"v"), (b"x", b"a\x00b"), (b"x", b"a\rb"), (b"x", b"a\nb"),
    (b"x", b"\x7f"), (b"x", b"v\x0b"), (b"x", b"\x1b[31m"), (b"x", b"ok\tval\x80ue"), (b"ok-name", b"fine"),
]


def hpack_int(first, prefix, v):
    top = (1 << prefix) - 1
    if v < top:
        return bytes([first | v])
    out, v = [first | top], v - top
    while v >= 128:
        out.append(0x80 | (v & 0x7F))
        v >>= 7
    return bytes(out + [v])


def via_h1_request(name, value):
    return H1Codec().receive_request_head(b"GET / HTTP/1.1\r\n" + name + b": " + value + b"\r\n\r\n").headers


def via_h1_lenient_request(name, value):
    c = H1Codec(ignore_invalid_headers=True)
    return c.receive_request_head(b"GET / HTTP/1.1\r\n" + name + b": " + value + b"\r\n\r\n").headers


def via_h1_response(name, value):
    return H1Codec().receive_head(b"HTTP/1.1 204 No Content\r\n" + name + b": " + value + b"\r\n\r\n").headers


def via_h1_trailers(name, value):
    d = H1BodyDecoder("chunked")
    d.feed(b"0\r\n" + name + b": " + value + b"\r\n\r\n")
    assert d.decode() is None
    return d.take_trailers()


def via_hpack(name, value):
    block = b"\x00" + hpack_int(0, 7, len(name)) + name + hpack_int(0, 7, len(value)) + value
    frame = len(block).to_bytes(3, "big") + b"\x01\x04" + (1).to_bytes(4, "big") + block
    (f,) = w.H2Codec("server").receive(frame)
    return f.headers


@pytest.mark.parametrize("path", [via_h1_request, via_h1_lenient_request, via_h1_response, via_h1_trailers,
                                  via_hpack])
@pytest.mark.parametrize("name, value", HOSTILE)
def test_parsed_maps_hold_only_what_headermap_takes(path, name, value):
    try:
        accepted = HeaderMap([(name, value)])
    except ValueError:
        accepted = None
    try:
        got = path(name, value)
    except (w.WireletError, ValueError):
        got = None
    if got is not None:
        for n, v in got.items():
            assert HeaderMap([(n, v)]).get(n) == v
    if accepted is None:
        assert got is None or not any(v == value for _, v in got.items())
    elif path is not via_h1_lenient_request:
        assert got is not None and list(got.items()) == list(accepted.items())


# ---------------------------------------------------------------- HTTP/1 parsing mends

@pytest.mark.parametrize("line", [
    b"Content-Length : 5", b"content-length\t: 5", b"Content-Length\x00: 5", b"Content-Length: 5\x0b",
    b"CONTENT-LENGTH:\x0b5", b" Content-Length: 5", b"Transfer-Encoding : chunked",
    b"Transfer-Encoding:\x0bchunked", b"transfer-encoding: chunked\x7f", b"\tTransfer-Encoding: chunked",
])
def test_lenient_parser_never_skips_a_malformed_framing_line(line):
    head = b"POST / HTTP/1.1\r\nHost: a\r\n" + line + b"\r\n\r\n"
    for lenient in (False, True):
        c = H1Codec(ignore_invalid_headers=lenient)
        with pytest.raises(H1ParseError) as ei:
            c.receive_request_head(head)
        assert ei.value.args[0] == "header_token" and c.parse_error_status == 400
    # The same line under another name is still skipped.
    h = H1Codec(ignore_invalid_headers=True).receive_request_head(head.replace(b"a\r\n", b"a\r\nX-", 1))
    assert list(h.headers.items()) == [("host", b"a")]


@pytest.mark.parametrize("version, lines, keep_alive", [
    (b"1.1", [b"close", b"keep-alive"], False),
    (b"1.1", [b"keep-alive", b"close"], False),
    (b"1.0", [b"close", b"keep-alive"], False),
    (b"1.0", [b"keep-alive", b"close"], False),
    (b"1.0", [b"keep-alive, close"], False),
    (b"1.0", [b"x", b"keep-alive"], True),
    (b"1.1", [b"keep-alive"], True),
])
def test_connection_close_in_any_line_wins(version, lines, keep_alive):
    conn = b"".join(b"Connection: " + v + b"\r\n" for v in lines)
    req = H1Codec().receive_request_head(b"GET / HTTP/" + version + b"\r\n" + conn + b"\r\n")
    resp = H1Codec().receive_head(b"HTTP/" + version + b" 200 OK\r\n" + conn + b"content-length: 0\r\n\r\n")
    assert req.keep_alive is keep_alive and resp.keep_alive is keep_alive


def test_more_distinct_names_than_a_map_holds_is_too_large():
    names = b"".join(b"x%d: v\r\n" % i for i in range(24577))
    c = H1Codec(max_headers=30000)
    with pytest.raises(H1ParseError) as ei:
        c.receive_request_head(b"GET / HTTP/1.1\r\n" + names + b"\r\n")
    assert ei.value.args == ("too_large", "message head is too large") and c.parse_error_status == 431
    h = H1Codec(max_headers=30000).receive_request_head(b"GET / HTTP/1.1\r\n" + names[:names.index(b"x24576:")]
                                                          + b"\r\n")
    assert len(h.headers) == 24576


# ---------------------------------------------------------------- HTTP/1 serialization mends

def test_request_head_without_body_intent_is_framed_by_its_content_length():
    c = H1Codec()
    head = c.serialize_request("POST", "/", HeaderMap({"content-length": "5"}))
    assert b"content-length: 5\r\n" in head and not c.body_is_eof()
    assert c.serialize_data(b"hello") == b"hello" and c.body_is_eof()
    got = H1Codec().receive_request_head(head)
    assert (got.body_kind, got.content_length) == ("length", 5)


@pytest.mark.parametrize("headers, ok", [(None, False), ({"transfer-encoding": "chunked"}, False),
                                         ({"content-length": "x"}, False), ({"content-length": "3"}, True)])
def test_http10_chunked_request_needs_a_length(headers, ok):
    c = H1Codec()
    call = lambda: c.serialize_request("POST", "/", headers and HeaderMap(headers), http10=True, chunked=True)
    if ok:
        assert b"content-length: 3" in call()
        return
    with pytest.raises(ValueError) as ei:
        call()
    assert str(ei.value) == "invalid chunked: an HTTP/1.0 request body needs a content-length"
    assert c.body_is_eof() and not c.request_connection_close


@pytest.mark.parametrize("headers", [None, {"connection": "keep-alive"}, {"connection": "Keep-Alive, x"}])
def test_http10_close_delimited_response_is_the_last(headers):
    c = H1Codec(date_header=False)
    c.receive_request_head(b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
    head = c.serialize_response(200, headers and HeaderMap(headers), http10=True, chunked=True)
    assert head == b"HTTP/1.0 200 OK\r\n\r\n"
    assert c.response_close_delimited and c.response_is_last


def test_request_trailer_element_that_is_not_ascii_is_skipped_alone():
    c = H1Codec()
    c.serialize_request("POST", "/", HeaderMap([("trailer", b"x-a, x-\xff, x-b")]), chunked=True)
    out = c.serialize_trailers(HeaderMap({"x-a": "1", "x-b": "2", "x-c": "3"}))
    assert out == b"0\r\nx-a: 1\r\nx-b: 2\r\n\r\n"


# ---------------------------------------------------------------- URLs, one grammar for every user

@pytest.mark.parametrize("url, reason", [
    ("http://[::1]x/", "invalid authority"), ("http://a[b]/", "invalid authority"),
    ("http://[]/", "invalid authority"), ("http://u[@h/", "invalid authority"),
    ("http://h:65536/", "invalid port"), ("http://host:99999/", "invalid port"),
    ("http://:80/", "invalid authority"), ("HTTPS://u@:1/", "invalid authority"),
    ("http://h%zz/", "invalid authority"),
])
def test_url_refusals(url, reason):
    with pytest.raises(ValueError) as ei:
        w.uri_parts(url)
    assert str(ei.value) == f"invalid url {url}: {reason}"
    with pytest.raises(ValueError, match=f"^invalid url: {reason}$"):
        H1Codec().serialize_request("GET", url)
    with pytest.raises(ValueError, match=f"^invalid url: {reason}$"):
        w.H2Codec().serialize_request_headers(1, "GET", url)
    assert ProxyMatcher.from_parts(all="http://p:1").intercept(url) is None


def test_percent_escaped_host_and_absolute_targets_in_http2():
    assert w.uri_parts("http://ex%41mple.com/") == ("http", "ex%41mple.com", 80, "ex%41mple.com:80")
    s = w.H2Codec("server")
    (f,) = s.receive(w.H2Codec().serialize_request_headers(1, "GET", "HTTPS://user:secret@Example.com:8443/a"))
    # The scheme as uri_parts reports it; no credentials in :authority.
    assert (f.scheme, f.authority, f.path) == ("https", "Example.com:8443", "/a")
    assert w.uri_parts("HTTPS://user:secret@Example.com:8443/a")[0] == f.scheme


# ---------------------------------------------------------------- proxy strings

@pytest.mark.parametrize("no, url, excluded", [
    ("[::1]", "http://[::1]:8080/", True),
    ("[::1]/128", "http://[::1]/", True),
    ("example.com, [fe80::]/10", "http://[fe80::2]/", True),
    ("[::1]", "http://[::2]/", False),
])
def test_bracketed_no_proxy_entries(no, url, excluded):
    m = ProxyMatcher.from_parts(all="http://p:1", no=no)
    assert (m.intercept(url) is None) is excluded


@pytest.mark.parametrize("value, uri, basic", [
    ("http://proxy:3128\n", "http://proxy:3128/", None),
    ("  proxy:3128 \t", "http://proxy:3128/", None),
    ("proxy:3128/some/path", "http://proxy:3128/", None),
    ("user:pw@proxy:3128/x?y", "http://proxy:3128/", "Basic dXNlcjpwdw=="),
])
def test_proxy_values_are_trimmed_and_keep_host_and_port(value, uri, basic):
    i = ProxyMatcher.from_parts(http=value).intercept("http://dest/")
    assert i.uri == uri and i.basic_auth() == basic
