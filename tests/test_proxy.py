import base64
import gc
import inspect
import os

import pytest

from conftest import skip_if_sanitized
from wirelet import _wirelet as w

ProxyMatcher = w.ProxyMatcher
ProxyIntercept = w.ProxyIntercept

ENV_NAMES = [
    "ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy",
    "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD",
]


@pytest.fixture
def env(monkeypatch):
    """A clean proxy environment for one test; monkeypatch restores it."""
    for name in ENV_NAMES:
        monkeypatch.delenv(name, raising=False)

    def set_env(**values):
        for k, v in values.items():
            monkeypatch.setenv(k, v)
    return set_env


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def pick(matcher, url):
    i = matcher.intercept(url)
    return None if i is None else i.uri


# ---- destination matching --------------------------------------------------

P = "http://proxy.local:3128/"
MATCH_CASES = [
    # (no, url, proxied?)
    ("", "http://example.com/", True),
    ("example.com", "http://example.com/", False),
    ("example.com", "http://sub.example.com/x", False),
    ("example.com", "http://a.b.EXAMPLE.Com/", False),
    ("EXAMPLE.COM", "http://example.com/", False),
    ("example.com", "http://notexample.com/", True),           # same letters, no dot
    ("example.com", "http://example.com.evil.org/", True),
    ("example.com", "http://example.org/", True),
    (".example.com", "http://example.com/", False),             # leading dot: itself too
    (".example.com", "http://www.example.com/", False),
    (".example.com", "http://wwwexample.com/", True),
    ("*", "http://anything.at.all/", False),
    ("*", "http://10.1.2.3/", True),                            # '*' never covers IPs
    ("*", "http://[::1]/", True),
    ("*,10.0.0.0/8", "http://10.1.2.3/", False),
    ("10.0.0.0/8", "http://10.255.0.1:8080/", False),
    ("10.0.0.0/8", "http://11.0.0.1/", True),
    ("10.1.2.3/8", "http://10.9.9.9/", False),                  # host bits ignored
    ("192.168.1.5", "http://192.168.1.5/", False),
    ("192.168.1.5", "http://192.168.1.6/", True),
    ("192.168.1.5/32", "http://192.168.1.5/", False),
    ("0.0.0.0/0", "http://8.8.8.8/", False),
    ("0.0.0.0/0", "http://[2001:db8::1]/", True),               # families never mix
    ("::/0", "http://8.8.8.8/", True),
    ("2001:db8::/32", "http://[2001:db8:1::5]:8443/", False),   # v6 inside CIDR
    ("2001:db8::/32", "http://[2001:db9::5]/", True),           # v6 outside CIDR
    ("2001:db8::/33", "http://[2001:db8:8000::1]/", True),
    ("2001:db8::/33", "http://[2001:db8:7fff::1]/", False),
    ("::1", "http://[::1]/", False),
    ("::1", "http://[0:0:0:0:0:0:0:1]/", False),
    ("::1", "http://[::2]/", True),
    ("127.0.0.1", "http://localhost/", True),                    # names are not resolved
    ("localhost", "http://127.0.0.1/", True),
    ("10.0.0.0/33", "http://10.0.0.0/33/", True),                # bad prefix: a domain entry
    ("  example.com  ,\tfoo.org\n", "http://x.foo.org/", False),  # trimmed entries
    ("a.com,,  ,b.com", "http://b.com/", False),
    ("a.com,,  ,b.com", "http://c.com/", True),
    ("\u3000example.com\u00a0", "http://example.com/", False),  # Unicode white space
    ("example.com", "http://example.com:8080/", False),          # port ignored
    ("example.com", "http://user@example.com/", False),          # userinfo ignored
    ("example.com:8080", "http://example.com:8080/", True),      # ports are not matched
]


@pytest.mark.parametrize("no, url, proxied", MATCH_CASES)
def test_no_proxy_rules(no, url, proxied):
    m = ProxyMatcher.from_parts(all=P, no=no)
    assert pick(m, url) == (P if proxied else None)


@pytest.mark.parametrize("url", [
    "ws://example.com/", "wss://example.com/", "ftp://example.com/",
    "socks5://example.com/",
    "example.com:443",          # authority form: no scheme
    "/just/a/path",             # origin form: no host
    "*",
    "",
    "http://exa mple.com/",
    "http://[::1/",
    "http://a@b@c/",
    "http://example.com:port/",
    "not a url",
    "http://\u00e9.com/",
    "http://\udcff.com/",       # lone surrogate: does not parse, no exception
])
def test_unproxied_destinations(url):
    m = ProxyMatcher.from_parts(all=P)
    assert m.intercept(url) is None


@pytest.mark.parametrize("url, expected", [
    ("http://example.com/", "http://h:1/"),
    ("https://example.com/", "http://s:2/"),
    ("HTTP://example.com/", "http://h:1/"),
    ("HttpS://example.com/", "http://s:2/"),
    ("http://example.com/\udcff", "http://h:1/"),  # odd path, host still fine
])
def test_scheme_selects_proxy(url, expected):
    m = ProxyMatcher.from_parts(http="h:1", https="s:2")
    assert pick(m, url) == expected


def test_missing_scheme_proxy_gives_none():
    m = ProxyMatcher.from_parts(http="h:1")
    assert pick(m, "http://a/") == "http://h:1/"
    assert m.intercept("https://a/") is None


def test_each_call_returns_new_object():
    m = ProxyMatcher.from_parts(all=P)
    a, b = m.intercept("http://x/"), m.intercept("http://x/")
    assert a is not b and a.uri == b.uri
    assert m.intercept(url="http://x/").uri == P


# ---- proxy URL parsing -----------------------------------------------------

PROXY_CASES = [
    # (proxy string, uri, basic, raw)
    ("http://proxy:3128", "http://proxy:3128/", None, None),
    ("http://proxy", "http://proxy/", None, None),
    ("https://proxy:443/some/path?q=1", "https://proxy:443/", None, None),
    ("proxy.example:8080", "http://proxy.example:8080/", None, None),
    ("user:pass@proxy:8080", "http://proxy:8080/", basic("user", "pass"), None),
    ("http://user:pass@proxy:8080/", "http://proxy:8080/", basic("user", "pass"), None),
    ("http://user@proxy", "http://proxy/", basic("user", ""), None),
    ("http://user:@proxy", "http://proxy/", basic("user", ""), None),
    ("http://:pw@proxy", "http://proxy/", basic("", "pw"), None),
    ("http://user:pa:ss@proxy", "http://proxy/", basic("user", "pa:ss"), None),
    ("http://us%3Aer:p%40ss%20w@proxy", "http://proxy/", basic("us:er", "p@ss w"), None),
    ("http://%C3%BCser:%E2%82%AC@proxy", "http://proxy/", basic("\u00fcser", "\u20ac"), None),
    ("http://a%ff:b%C3@proxy", "http://proxy/", basic("a\ufffd", "b\ufffd"), None),
    ("http://a%zz%4:b%@proxy", "http://proxy/", basic("a%zz%4", "b%"), None),
    ("http://u:p@[::1]:3128", "http://[::1]:3128/", basic("u", "p"), None),
    ("HTTP://PROXY:1", "http://PROXY:1/", None, None),
    ("socks5://proxy:1080", "socks5://proxy:1080/", None, None),
    ("socks5h://u:p@proxy:1080", "socks5h://proxy:1080/", None, ("u", "p")),
    ("socks4://u@proxy:1080", "socks4://proxy:1080/", None, ("u", "")),
    ("socks4a://u%C3%A9:p%FF@proxy", "socks4a://proxy/", None, ("u\u00e9", "p\ufffd")),
]


@pytest.mark.parametrize("proxy, uri, basic_value, raw", PROXY_CASES)
def test_proxy_url_parsing(proxy, uri, basic_value, raw):
    i = ProxyMatcher.from_parts(all=proxy).intercept("https://dest.example/")
    assert i.uri == uri
    assert i.basic_auth() == basic_value
    assert i.raw_auth() == raw
    assert repr(i) == f'ProxyIntercept(uri="{uri}")'


@pytest.mark.parametrize("proxy", [
    "", "ftp://proxy:21", "socks6://proxy", "file:///etc/passwd", "/path/only", "*", " \n",
    "http://pro xy", "http://a@b@c", "http://[::1", "http://proxy:abc", "\udcff",
    "http://\u00fc@proxy",
])
def test_unusable_proxy_is_unset(proxy):
    m = ProxyMatcher.from_parts(http=proxy, https=proxy)
    assert m.intercept("http://x/") is None and m.intercept("https://x/") is None
    # and the fallback takes its place
    m = ProxyMatcher.from_parts(all="fb:1", http=proxy)
    assert pick(m, "http://x/") == "http://fb:1/"


@pytest.mark.parametrize("user, password", [
    ("alice", "secret"), ("", ""), ("\u00e9l\u00e8ve", "p\u00e4ss:w\u00f6rd"),
    ("\U0001f600", "x" * 200), ("a b", "%41"),
])
def test_basic_matches_python_base64(user, password):
    from urllib.parse import quote
    proxy = f"http://{quote(user, safe='')}:{quote(password, safe='')}@p:1"
    i = ProxyMatcher.from_parts(all=proxy).intercept("http://d/")
    token = i.basic_auth().removeprefix("Basic ")
    assert base64.b64decode(token, validate=True).decode() == f"{user}:{password}"
    assert i.basic_auth() == basic(user, password)


def test_invalid_utf8_repair_matches_python():
    import random
    rng = random.Random(7)
    alphabet = [0x41, 0x80, 0xBF, 0xC0, 0xC2, 0xC3, 0xA9, 0xE0, 0xE2, 0x82, 0xAC, 0xED,
                0xA0, 0xF0, 0x90, 0x9F, 0xF4, 0x8F, 0xF5, 0xFF]
    for _ in range(500):
        raw = bytes(rng.choice(alphabet) for _ in range(rng.randrange(0, 9)))
        enc = "".join(f"%{b:02X}" for b in raw)
        i = ProxyMatcher.from_parts(all=f"socks5://{enc}:{enc}@p").intercept("http://d/")
        text = raw.decode("utf-8", "replace")
        assert i.raw_auth() == (text, text), raw
        h = ProxyMatcher.from_parts(all=f"http://{enc}@p").intercept("http://d/")
        assert h.basic_auth() == basic(text, ""), raw


@pytest.mark.parametrize("n", range(0, 7))
def test_base64_padding(n):
    user = "u" * n
    i = ProxyMatcher.from_parts(all=f"http://{user}@p").intercept("http://d/")
    assert i.basic_auth() == basic(user, "")


def test_all_is_fallback_per_scheme():
    m = ProxyMatcher.from_parts(all="a:1", https="s:2")
    assert pick(m, "http://x/") == "http://a:1/"
    assert pick(m, "https://x/") == "http://s:2/"
    m = ProxyMatcher.from_parts(all="a:1", http="ftp://bad")
    assert pick(m, "http://x/") == "http://a:1/"


def test_unset_forms_are_equivalent():
    for m in (ProxyMatcher.from_parts(), ProxyMatcher.from_parts(all=None, http="", https=None, no="")):
        assert m.intercept("http://x/") is None


# ---- environment -------------------------------------------------------------

ENV_CASES = [
    # (environment, destination, expected uri)
    ({"HTTP_PROXY": "h:1"}, "http://x/", "http://h:1/"),
    ({"http_proxy": "h:1"}, "http://x/", "http://h:1/"),
    ({"HTTP_PROXY": "up:1", "http_proxy": "low:1"}, "http://x/", "http://up:1/"),
    ({"HTTP_PROXY": "", "http_proxy": "low:1"}, "http://x/", None),  # empty hides lower
    ({"HTTP_PROXY": "", "http_proxy": "low:1", "ALL_PROXY": "a:1"}, "http://x/", "http://a:1/"),
    ({"HTTPS_PROXY": "s:1"}, "https://x/", "http://s:1/"),
    ({"https_proxy": "s:1"}, "https://x/", "http://s:1/"),
    ({"HTTPS_PROXY": "s:1"}, "http://x/", None),
    ({"ALL_PROXY": "a:1"}, "https://x/", "http://a:1/"),
    ({"all_proxy": "a:1"}, "http://x/", "http://a:1/"),
    ({"ALL_PROXY": "", "all_proxy": "a:1"}, "http://x/", None),
    ({"ALL_PROXY": "a:1", "HTTPS_PROXY": "s:1"}, "http://x/", "http://a:1/"),
    ({"ALL_PROXY": "a:1", "HTTPS_PROXY": "s:1"}, "https://x/", "http://s:1/"),
    ({"ALL_PROXY": "a:1", "HTTP_PROXY": "ftp://h"}, "http://x/", "http://a:1/"),
    ({"ALL_PROXY": "a:1", "NO_PROXY": "x"}, "http://x/", None),
    ({"ALL_PROXY": "a:1", "no_proxy": "x"}, "http://x/", None),
    ({"ALL_PROXY": "a:1", "NO_PROXY": "", "no_proxy": "x"}, "http://x/", "http://a:1/"),
    ({"ALL_PROXY": "a:1", "NO_PROXY": "y", "no_proxy": "x"}, "http://x/", "http://a:1/"),
    ({"HTTP_PROXY": "h:1", "REQUEST_METHOD": "GET"}, "http://x/", None),
    ({"ALL_PROXY": "a:1", "REQUEST_METHOD": ""}, "https://x/", None),
    # a value that is not UTF-8 is passed over for its lower-case twin
    ({"HTTP_PROXY": "h\udcff:1", "http_proxy": "low:1"}, "http://x/", "http://low:1/"),
    ({"NO_PROXY": "\udcffx", "no_proxy": "x", "ALL_PROXY": "a:1"}, "http://x/", None),
]


@pytest.mark.parametrize("environ, url, expected", ENV_CASES)
def test_from_env(env, environ, url, expected):
    env(**environ)
    assert pick(ProxyMatcher.from_env(), url) == expected


def test_from_env_credentials(env):
    env(HTTPS_PROXY="http://u%20s:p%3Aw@proxy:8080", ALL_PROXY="socks5://me:pw@sock:1080")
    m = ProxyMatcher.from_env()
    i = m.intercept("https://x/")
    assert i.uri == "http://proxy:8080/" and i.basic_auth() == basic("u s", "p:w")
    assert i.raw_auth() is None
    j = m.intercept("http://x/")
    assert j.uri == "socks5://sock:1080/" and j.raw_auth() == ("me", "pw")
    assert j.basic_auth() is None


def test_from_env_snapshot(env):
    env(HTTP_PROXY="h:1")
    m = ProxyMatcher.from_env()
    os.environ["HTTP_PROXY"] = "changed:2"
    assert pick(m, "http://x/") == "http://h:1/"
    assert pick(ProxyMatcher.from_env(), "http://x/") == "http://changed:2/"


# ---- Python surface ------------------------------------------------------------

@pytest.mark.parametrize("kw", ["all", "http", "https", "no"])
@pytest.mark.parametrize("bad", [1, b"http://p:1", 1.5, ["x"]])
def test_from_parts_type_errors(kw, bad):
    with pytest.raises(TypeError, match=f"argument '{kw}' must be str or None, not {type(bad).__name__}"):
        ProxyMatcher.from_parts(**{kw: bad})


def test_argument_errors():
    with pytest.raises(TypeError, match="no positional"):
        ProxyMatcher.from_parts("http://p:1")
    with pytest.raises(TypeError, match="unexpected keyword"):
        ProxyMatcher.from_parts(ftp="x")
    m = ProxyMatcher.from_parts()
    with pytest.raises(TypeError, match="argument 'url' must be str, not bytes"):
        m.intercept(b"http://x/")
    with pytest.raises(TypeError, match="argument 'url' must be str, not NoneType"):
        m.intercept(None)
    with pytest.raises(TypeError):
        m.intercept()
    with pytest.raises(TypeError):
        m.intercept("http://x/", "y")
    with pytest.raises(TypeError):
        ProxyMatcher.from_env(1)


def test_classes_are_final_frozen_and_not_constructible():
    for cls in (ProxyMatcher, ProxyIntercept):
        assert cls.__module__ == "wirelet._wirelet"
        with pytest.raises(TypeError):
            cls()
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
        with pytest.raises(TypeError):
            cls.extra = 1
    m = ProxyMatcher.from_parts(all=P)
    i = m.intercept("http://x/")
    for obj, attr in ((m, "x"), (i, "uri"), (i, "x")):
        with pytest.raises(AttributeError):
            setattr(obj, attr, "y")
    assert not hasattr(i, "__dict__") and not hasattr(m, "__dict__")
    assert not gc.is_tracked(m) and not gc.is_tracked(i)


def test_signatures():
    assert str(inspect.signature(ProxyMatcher.from_parts)) == "(*, all=None, http=None, https=None, no=None)"
    assert str(inspect.signature(ProxyMatcher.from_env)) == "()"
    assert str(inspect.signature(ProxyMatcher.intercept)) == "(self, /, url)"
    assert str(inspect.signature(ProxyIntercept.basic_auth)) == "(self, /)"


@skip_if_sanitized
def test_memory_flat():
    m = ProxyMatcher.from_parts(all="http://u:p@proxy:1", no="a.com,10.0.0.0/8")
    s = ProxyMatcher.from_parts(all="socks5://u:p@proxy:1")

    def run(n):
        for _ in range(n):
            i = m.intercept("http://b.com/")
            i.uri, i.basic_auth(), repr(i)
            s.intercept("http://b.com/").raw_auth()
            ProxyMatcher.from_parts(all="p:1", no="x,y").intercept("http://z/")

    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    run(20000)
    before = rss()
    run(200000)
    assert rss() - before < 4 * 1024 * 1024
