"""Routing, rejections, path and query rewriting, Host and response shaping."""

import re

import pytest

from rawhttp import RawConn


def fetch(gateway, target, headers=(), method="GET", body=b"", host="gateway.test"):
    with RawConn(gateway.port) as conn:
        return conn.request(method, target, headers, body, host=host)


def upstream_view(gateway, target, **kw):
    resp = fetch(gateway, target, **kw)
    assert resp.status == 200, resp
    return resp, resp.json()


@pytest.mark.parametrize("target,status,body", [
    ("/api/../api/users", 400, b"BAD REQUEST"),
    ("/api/./users", 400, b"BAD REQUEST"),
    ("/api/..", 400, b"BAD REQUEST"),
    ("/api/%2e%2e/api/users", 400, b"BAD REQUEST"),
    ("/api/%2E%2E/api/users", 400, b"BAD REQUEST"),
    ("/nope", 404, b"API NOT FOUND"),
    ("/", 404, b"API NOT FOUND"),
    ("/API/users", 404, b"API NOT FOUND"),
    ("/apiv1", 404, b"API NOT FOUND"),
    ("/static", 404, b"API NOT FOUND"),
])
def test_gateway_own_answers_never_reach_upstream(gateway, upstream, target, status, body):
    before = upstream.counters()["requests"]
    resp = fetch(gateway, target)
    assert (resp.status, resp.body) == (status, body), resp
    assert resp.header("X-Velquor-Request-Id"), resp
    assert resp.header("X-Content-Type-Options") == "nosniff", resp
    assert upstream.counters()["requests"] == before


def test_unreachable_upstream_is_502_without_body(gateway):
    resp = fetch(gateway, "/dead/anything")
    assert resp.status == 502, resp
    assert resp.body == b""
    assert resp.header("X-Velquor-Request-Id"), resp
    # The next request on a fresh connection is served as usual.
    assert fetch(gateway, "/up/echo").status == 200


@pytest.mark.parametrize("target,seen", [
    ("/api", "/one/api"),
    ("/api/", "/one/api/"),
    ("/api/v2", "/one/api/v2"),
    ("/api/v1", "/two/api/v1"),
    ("/api/v1/users", "/two/api/v1/users"),
    ("/api/v1x", "/one/api/v1x"),
    ("/api/..b/.c", "/one/api/..b/.c"),
    ("/static/", "/static/"),
    ("/static/app.js", "/static/app.js"),
])
def test_longest_prefix_routing(gateway, target, seen):
    _, echo = upstream_view(gateway, target)
    assert echo["path"] == seen


@pytest.mark.parametrize("target,seen", [
    ("/rw/users?x=1", "/base/v2/users?x=1"),
    ("/rw", "/base/v2"),
    ("/rw/", "/base/v2/"),
    ("/rw/a%20b", "/base/v2/a%20b"),
    ("/rw/q?a=1&b=%2F&c", "/base/v2/q?a=1&b=%2F&c"),
    ("/rs/users", "/base/v2users"),
    ("/rq/users?x=1", "/base/users?k=v&x=1"),
    ("/rq/users", "/base/users?k=v"),
])
def test_path_and_query_rewrite(gateway, target, seen):
    _, echo = upstream_view(gateway, target)
    assert echo["path"] == seen


@pytest.mark.parametrize("route,preserved", [("/up", False), ("/keep", True)])
def test_host_and_forwarding_headers(gateway, upstream, route, preserved):
    resp, echo = upstream_view(gateway, route + "/echo", host="client.example:8443",
                               headers=[("X-Forwarded-For", "1.2.3.4"), ("X-Forwarded-Host", "evil"),
                                        ("X-Velquor-Request-Id", "forged"), ("Forwarded", "for=1.2.3.4")])
    seen = {}
    for name, value in echo["headers"]:
        seen.setdefault(name.lower(), []).append(value)
    expected_host = "client.example:8443" if preserved else f"127.0.0.1:{upstream.port}"
    assert seen["host"] == [expected_host]
    assert seen["x-forwarded-host"] == ["client.example:8443"]
    assert seen["x-forwarded-for"] == ["127.0.0.1"]  # the peer is not a trusted proxy
    assert seen["x-forwarded-proto"] == ["http"]
    assert "forwarded" not in seen
    assert seen["x-velquor-request-id"] == [resp.header("X-Velquor-Request-Id")] != ["forged"]
    assert len(seen.get("traceparent", [])) == 1
    assert re.fullmatch(r"00-[0-9a-f]{32}-[0-9a-f]{16}-01", seen["traceparent"][0])


def test_upstream_error_status_passes_through_hardened(gateway):
    resp = fetch(gateway, "/up/status?code=503&body=maintenance")
    assert (resp.status, resp.body) == (503, b"maintenance"), resp
    assert resp.header("Server") is None  # the upstream sends one; the gateway drops it
    assert resp.header("X-Content-Type-Options") == "nosniff"
    assert resp.header("X-Velquor-Request-Id")


def cookie_attrs(value):
    name_value, *attrs = [p.strip() for p in value.split(";")]
    return name_value, {a.split("=", 1)[0].lower(): (a.split("=", 1) + [""])[1] for a in attrs}


@pytest.mark.parametrize("sent,received", [
    ("/base/v2/login?next=1", "/rw/login?next=1"),
    ("/base", "/rw"),
    ("http://UP/base/v2/x?y=1#f", "http://public.example/rw/x?y=1#f"),
    ("http://127.0.0.1:1/base/v2/x", "http://127.0.0.1:1/base/v2/x"),
    ("https://other.example/base/v2/x", "https://other.example/base/v2/x"),
    ("login", "login"),
])
def test_location_mapped_to_public_space(gateway, upstream, sent, received):
    from urllib.parse import quote
    sent = sent.replace("UP", f"127.0.0.1:{upstream.port}")
    resp = fetch(gateway, f"/rw/headers?code=302&Location={quote(sent, safe='')}", host="public.example")
    assert resp.status == 302, resp
    assert resp.header_all("Location") == [received]


def test_set_cookie_mapped_to_public_space(gateway):
    from urllib.parse import quote
    cookies = ["sid=1; Path=/base/v2; HttpOnly", "dom=2; Domain=.127.0.0.1; Path=/base/v2/app",
               "plain=3; HttpOnly", "other=4; Domain=example.org"]
    query = "&".join("Set-Cookie=" + quote(c, safe="") for c in cookies)
    resp = fetch(gateway, f"/rw/headers?code=200&{query}", host="public.example")
    got = resp.header_all("Set-Cookie")
    assert len(got) == 4, resp
    assert cookie_attrs(got[0]) == ("sid=1", {"path": "/rw", "httponly": ""})
    assert cookie_attrs(got[1]) == ("dom=2", {"path": "/rw/app"})
    assert got[2] == "plain=3; HttpOnly"  # unchanged cookies keep the upstream's text
    assert got[3] == "other=4; Domain=example.org"
