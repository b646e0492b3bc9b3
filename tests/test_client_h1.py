"""wirelet.Client over HTTP/1.1 against real peers: hypercorn, scripted
fault servers and a CONNECT proxy."""

import asyncio

import pytest

import wirelet
from wirelet import _wirelet as w
from wirelet.client import ConnectError, ConnectTimeout, Limits, PoolTimeout, ProxyError, ReadTimeout, Timeout

from client_peers import ConnectProxy, ScriptedServer, client_tls, hypercorn_server, read_head, tls_files  # noqa: F401


def run(coro, limit=20):
    async def bounded():
        async with asyncio.timeout(limit):
            return await coro
    return asyncio.run(bounded())


@pytest.fixture(scope="module")
def hyper():
    with hypercorn_server() as port:
        yield f"http://127.0.0.1:{port}"


async def _chunks(*parts):
    for p in parts:
        await asyncio.sleep(0)
        yield p


@pytest.mark.parametrize("method, kw, expected", [
    ("GET", {}, b"GET /a 1.1 0\n"),
    ("POST", {"content": b"hello"}, b"POST /a 1.1 5\nhello"),
    ("PUT", {"content": "text"}, b"PUT /a 1.1 4\ntext"),
    ("POST", {"content": _chunks(b"ab", b"", b"cde")}, b"POST /a 1.1 5\nabcde"),
    ("POST", {"content": [b"x" * 70000, b"y"]}, b"POST /a 1.1 70001\n" + b"x" * 70000 + b"y"),
    ("POST", {"json": {"k": 1}}, b'POST /a 1.1 8\n{"k": 1}'),
    ("HEAD", {}, b""),
])
def test_hypercorn_round_trips_share_one_connection(hyper, method, kw, expected):
    async def scenario():
        async with wirelet.Client() as client:
            r1 = await client.request(method, hyper + "/a?q=1#frag", **kw)
            r2 = await client.get(hyper + "/bytes/200000")
            assert client._live == 1  # the second request reused the connection
            async with client.stream("GET", hyper + "/bytes/300000") as r3:
                sizes = [len(c) async for c in r3.aiter_bytes()]
            return r1, r2, sizes, client._live
    r1, r2, sizes, live = run(scenario())
    assert (r1.status, r1.http_version, r1.content) == (200, "HTTP/1.1", expected)
    assert isinstance(r1.headers, wirelet.http.HeaderMap)
    assert r2.content == b"x" * 200000 and sum(sizes) == 300000 and live == 1


def test_concurrent_requests_open_connections_within_the_limit(hyper):
    async def scenario():
        async with wirelet.Client(limits=Limits(max_connections=4, max_keepalive_connections=2)) as client:
            rs = await asyncio.gather(*[client.get(f"{hyper}/c{i}") for i in range(20)])
            return [r.content for r in rs], client._live, client._idle_count
    contents, live, idle = run(scenario())
    assert contents == [f"GET /c{i} 1.1 0\n".encode() for i in range(20)]
    assert live <= 2 and idle == live


async def _respond(writer, body=b"ok", extra=b""):
    writer.write(b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n%s\r\n%s" % (len(body), extra, body))
    await writer.drain()


@pytest.mark.parametrize("idle_action", ["close", "talk"])
def test_idle_watcher_notices_server_before_reuse(idle_action):
    async def handler(reader, writer, n):
        await read_head(reader)
        await _respond(writer, b"conn%d" % n)
        await asyncio.sleep(0.05)
        if idle_action == "talk":
            writer.write(b"HTTP/1.1 408 Request Timeout\r\ncontent-length: 0\r\n\r\n")
            await writer.drain()
        # Then the server closes; a kept connection would fail the next request.

    async def scenario():
        async with ScriptedServer(handler) as srv, wirelet.Client() as client:
            a = await client.get(srv.url)
            await asyncio.sleep(0.2)
            live_after_idle = client._live
            b = await client.get(srv.url)
            return a.content, b.content, live_after_idle, srv.connections
    a, b, live_after_idle, conns = run(scenario())
    assert (a, b, live_after_idle, conns) == (b"conn1", b"conn2", 0, 2)


def test_trailers_and_reuse_after_chunked_body():
    async def handler(reader, writer, n):
        for _ in range(2):
            await read_head(reader)
            writer.write(b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\ntrailer: x-sum\r\n\r\n"
                         b"3\r\nabc\r\n0\r\nx-sum: 7\r\n\r\n")
            await writer.drain()

    async def scenario():
        async with ScriptedServer(handler) as srv, wirelet.Client() as client:
            r1 = await client.get(srv.url)
            r2 = await client.get(srv.url)
            return r1, r2, srv.connections
    r1, r2, conns = run(scenario())
    assert r1.content == r2.content == b"abc" and r1.trailers["x-sum"] == b"7" and conns == 1


@pytest.mark.parametrize("reply, error", [
    (b"", w.H1IncompleteMessageError),
    (b"HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc", w.H1BodyError),
    (b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nab", w.H1BodyError),
    (b"HTTP/1.1 2x0 OK\r\n\r\n", w.H1ParseError),
    (b"HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc", ReadTimeout),  # stalls mid-body
    (b"HTTP/1.1 200 OK\r\n", ReadTimeout),  # stalls in the head
])
def test_faults_fail_the_request_and_free_the_slot(reply, error):
    stall = error is ReadTimeout

    async def handler(reader, writer, n):
        await read_head(reader)
        if n == 1:
            writer.write(reply)
            await writer.drain()
            if stall:
                await asyncio.sleep(5)
            return
        await _respond(writer)

    async def scenario():
        async with ScriptedServer(handler) as srv, wirelet.Client(timeout=Timeout(5.0, read=0.2)) as client:
            with pytest.raises(error):
                await client.get(srv.url)
            live = client._live
            ok = await client.get(srv.url)
            return live, ok.content
    assert run(scenario()) == (0, b"ok")


def test_cancellation_and_pool_timeout_never_leak_a_slot():
    async def handler(reader, writer, n):
        await read_head(reader)
        if n == 1:
            await asyncio.sleep(5)
        await _respond(writer)
        while True:
            await read_head(reader)
            await _respond(writer)

    async def scenario():
        limits = Limits(max_connections=1)
        async with ScriptedServer(handler) as srv, wirelet.Client(limits=limits, timeout=Timeout(5.0, pool=0.1)) as client:
            stuck = asyncio.ensure_future(client.get(srv.url))
            await asyncio.sleep(0.1)
            with pytest.raises(PoolTimeout):
                await client.get(srv.url)
            stuck.cancel()
            with pytest.raises(asyncio.CancelledError):
                await stuck
            live = client._live
            async with client.stream("GET", srv.url) as r:
                pass  # closed unread: the body was already complete, the connection stays
            after_stream = client._live
            ok = await client.get(srv.url)
            return live, after_stream, ok.content, srv.connections
    assert run(scenario()) == (0, 1, b"ok", 2)


def test_connect_errors_and_connect_timeout():
    async def mute(reader, writer, n):
        await asyncio.sleep(5)  # accepts, never answers the TLS hello

    async def scenario():
        async with ScriptedServer(mute) as srv, wirelet.Client(timeout=Timeout(5.0, connect=0.2)) as client:
            from client_peers import free_port
            with pytest.raises(ConnectError):
                await client.get(f"http://127.0.0.1:{free_port()}/")
            with pytest.raises(ValueError):
                await client.get("ftp://127.0.0.1/")
            with pytest.raises(ConnectTimeout):
                await client.get(f"https://127.0.0.1:{srv.port}/")
            return client._live
    assert run(scenario()) == 0


def test_tls_and_tunnel_through_proxy_with_credentials(tls_files, monkeypatch):
    certfile, keyfile, cafile = tls_files
    ctx = client_tls(cafile)

    async def scenario(port):
        async with ConnectProxy("user", "p@ss") as proxy:
            purl = f"http://user:p%40ss@127.0.0.1:{proxy.port}"
            async with wirelet.Client(verify=ctx) as direct:
                r0 = await direct.get(f"https://127.0.0.1:{port}/direct")
            async with wirelet.Client(verify=ctx, proxy=purl) as client:
                r1 = await client.get(f"https://localhost:{port}/tunnel")
                r2 = await client.post(f"https://localhost:{port}/tunnel2", content=b"z")
                r3 = await client.get("http://example.test:8080/plain?x=1")
            async with wirelet.Client(verify=ctx, proxy=f"http://127.0.0.1:{proxy.port}") as noauth:
                with pytest.raises(ProxyError, match="407"):
                    await noauth.get(f"https://localhost:{port}/")
            monkeypatch.setenv("HTTPS_PROXY", purl)
            monkeypatch.setenv("NO_PROXY", "127.0.0.1")
            async with wirelet.Client(verify=ctx) as envclient:
                r4 = await envclient.get(f"https://localhost:{port}/env")
                r5 = await envclient.get(f"https://127.0.0.1:{port}/bypass")
            return [r.content for r in (r0, r1, r2, r3, r4, r5)], proxy.seen

    with hypercorn_server(certfile=certfile, keyfile=keyfile) as port:
        contents, seen = run(scenario(port))
    assert contents == [b"GET /direct 1.1 0\n", b"GET /tunnel 1.1 0\n", b"POST /tunnel2 1.1 1\nz",
                        b"proxied http://example.test:8080/plain?x=1", b"GET /env 1.1 0\n", b"GET /bypass 1.1 0\n"]
    auth = "Basic dXNlcjpwQHNz"
    assert seen == [(f"CONNECT localhost:{port} HTTP/1.1", auth),
                    ("GET http://example.test:8080/plain?x=1 HTTP/1.1", auth),
                    (f"CONNECT localhost:{port} HTTP/1.1", None),
                    (f"CONNECT localhost:{port} HTTP/1.1", auth)]
