"""IP access rules: Allow and Deny lists decided on the client IP the gateway derives (the
peer, or behind a trusted proxy the rightmost untrusted X-Forwarded-For entry), before
auth and limits; a refused request gets 403 "FORBIDDEN" and never reaches the upstream."""

import http.client

import pytest
import requests

from harness import gateway_config, metric, wait_for

METRICS = ["--sPrometheusEnabled", "--sPrometheusMetrics", "all"]
HS_KEY = "ip-access-test-secret-0123456789abcdef"


def access_config(upstream):
    return gateway_config(
        servers={"up": upstream.url(), "guarded": {"URL": upstream.url(), "IPAccessRule": "office"}},
        routes={
            "open": {"TargetServer": "up", "PathPattern": "/open"},
            "loopback": {"TargetServer": "up", "PathPattern": "/loopback", "IPAccessRule": "loopback-only"},
            "nolo": {"TargetServer": "up", "PathPattern": "/nolo", "IPAccessRule": "no-loopback"},
            "office": {"TargetServer": "up", "PathPattern": "/office", "IPAccessRule": "office"},
            # The server's rule, inherited.
            "inherit": {"TargetServer": "guarded", "PathPattern": "/inherit"},
            # Refused before the token is looked at: 403, not 401.
            "authed": {"TargetServer": "up", "PathPattern": "/authed", "IPAccessRule": "office", "AuthMethod": "hs"},
            "v6": {"TargetServer": "up", "PathPattern": "/v6", "IPAccessRule": "v6-loopback"},
            "nov6": {"TargetServer": "up", "PathPattern": "/nov6", "IPAccessRule": "no-v6-loopback"},
        },
        AuthMethods={"hs": {"Mode": "Bearer", "SigningMethod": "HS256", "KeyRef": "env:E2E_IP_HS_KEY",
                            "RefuseOnMissing": True}},
        Rules={"IPAccessRules": {
            "loopback-only": {"Allow": ["127.0.0.0/8"]},
            "no-loopback": {"Deny": ["127.0.0.1"]},
            "office": {"Allow": ["203.0.113.0/24", "2001:db8::/32"], "Deny": ["203.0.113.66", "2001:db8:bad::/48"]},
            "v6-loopback": {"Allow": ["::1"]},
            "no-v6-loopback": {"Deny": ["::1/128"]},
        }})


@pytest.fixture(scope="module")
def direct(gateway_factory, upstream):
    """No trusted proxies: every X-Forwarded-For is the client's own word, and ignored."""
    return gateway_factory(access_config(upstream), env={"E2E_IP_HS_KEY": HS_KEY})


@pytest.fixture(scope="module")
def proxied(gateway_factory, upstream):
    """Behind a trusted proxy on 127.0.0.1, with the access log and metrics."""
    return gateway_factory(access_config(upstream), extra_args=["--gTrustedProxies", "127.0.0.1", *METRICS],
                           env={"E2E_IP_HS_KEY": HS_KEY}, access_log=True)


@pytest.fixture(scope="module")
def over_v6(gateway_factory, upstream):
    """Listening on ::1: the peer is an IPv6 address."""
    return gateway_factory(access_config(upstream), env={"E2E_IP_HS_KEY": HS_KEY}, host="::1")


# (gateway, path, X-Forwarded-For lines, status)
CASES = [
    # The peer 127.0.0.1 decides; a client-set X-Forwarded-For changes nothing either way.
    ("direct", "/open", [], 200),
    ("direct", "/loopback", [], 200),
    ("direct", "/loopback", ["203.0.113.5"], 200),
    ("direct", "/nolo", [], 403),
    ("direct", "/nolo", ["203.0.113.5"], 403),
    ("direct", "/office", ["203.0.113.5"], 403),
    ("direct", "/inherit", ["203.0.113.5"], 403),
    ("direct", "/authed", [], 403),
    # Behind the trusted proxy: the rightmost entry that is not a trusted proxy.
    ("proxied", "/office", ["203.0.113.5"], 200),
    ("proxied", "/office", ["203.0.113.66"], 403),                 # Deny wins over Allow
    ("proxied", "/office", ["203.0.113.5, 198.51.100.7"], 403),    # the spoofed leftmost entry is ignored
    ("proxied", "/office", ["198.51.100.7, 203.0.113.5"], 200),
    ("proxied", "/office", ["198.51.100.7", "203.0.113.5"], 200),  # two lines read as one chain
    ("proxied", "/office", ["203.0.113.5, 127.0.0.1"], 200),       # a trusted hop is skipped
    # An entry the proxy wrote that is no address names no caller: the proxy's own address
    # must not pass an Allow list that covers it; a Deny-only rule still judges the proxy.
    ("proxied", "/loopback", ["203.0.113.5:4711"], 403),
    ("proxied", "/loopback", ["unknown"], 403),
    ("proxied", "/loopback", ["198.51.100.7, [2001:db8::5]"], 403),
    ("proxied", "/loopback", [], 200),                              # the proxy calling for itself
    ("proxied", "/nolo", ["unknown"], 403),
    ("proxied", "/office", ["2001:db8::5"], 200),
    ("proxied", "/office", ["2001:db8:bad::5"], 403),
    ("proxied", "/office", ["2001:db9::5"], 403),
    ("proxied", "/office", ["::ffff:203.0.113.5"], 200),           # IPv4-mapped compares as IPv4
    ("proxied", "/office", ["203.0.113.5, garbage"], 403),         # a malformed entry: the peer decides
    ("proxied", "/office", [], 403),
    ("proxied", "/inherit", ["203.0.113.5"], 200),
    ("proxied", "/inherit", ["198.51.100.7"], 403),
    ("proxied", "/nolo", ["203.0.113.5"], 200),
    ("proxied", "/nolo", [], 403),
    ("proxied", "/loopback", ["203.0.113.5"], 403),
    ("proxied", "/authed", ["198.51.100.7"], 403),
    ("proxied", "/authed", ["203.0.113.5"], 401),                  # admitted, then refused by auth
    # An IPv6 peer.
    ("over_v6", "/v6", [], 200),
    ("over_v6", "/nov6", [], 403),
    ("over_v6", "/loopback", [], 403),                             # ::1 is not in 127.0.0.0/8
    ("over_v6", "/nolo", [], 200),
    ("over_v6", "/open", [], 200),
]


def get(gw, path, header_lines):
    """GET with each (name, value) of `header_lines` as a header line of its own:
    (status, body text, headers)."""
    conn = http.client.HTTPConnection(gw.host, gw.port, timeout=10)
    try:
        conn.putrequest("GET", path)
        for name, value in header_lines:
            conn.putheader(name, value)
        conn.endheaders()
        resp = conn.getresponse()
        return resp.status, resp.read().decode(), dict(resp.getheaders())
    finally:
        conn.close()


def test_allow_and_deny_on_the_derived_client_ip(request, upstream):
    gateways = {name: request.getfixturevalue(name) for name in ("direct", "proxied", "over_v6")}
    before = upstream.counters()["requests"]
    got = []
    for name, path, forwarded_for, _ in CASES:
        status, body, headers = get(gateways[name], path + "/echo", [("X-Forwarded-For", v) for v in forwarded_for])
        got.append((name, path, forwarded_for, status))
        if status == 403:
            assert body == "FORBIDDEN" and headers["X-Velquor-Request-Id"], (name, path, forwarded_for)
    assert got == CASES
    # Only the admitted requests reached the upstream.
    assert upstream.counters()["requests"] - before == sum(1 for c in CASES if c[3] == 200)


def test_upstream_sees_the_admitted_client_and_refusals_are_outcomes(proxied):
    # The client the rule admitted is the one the upstream is told about.
    r = requests.get(proxied.url("/office/echo"), headers={"X-Forwarded-For": "198.51.100.7, 203.0.113.5"},
                     timeout=10)
    assert r.status_code == 200
    forwarded = [v for k, v in r.json()["headers"] if k.lower() == "x-forwarded-for"]
    assert forwarded == ["198.51.100.7, 203.0.113.5, 127.0.0.1"]

    refused_before = metric(proxied, "gw_requests_total", route="office", code="403", source="gateway",
                            reason="ip_denied") or 0
    ids = []
    for xff in ("198.51.100.9", "203.0.113.66"):
        r = requests.get(proxied.url("/office/echo"), headers={"X-Forwarded-For": xff}, timeout=10)
        assert r.status_code == 403
        ids.append(r.headers["X-Velquor-Request-Id"])
    assert metric(proxied, "gw_requests_total", route="office", code="403", source="gateway",
                  reason="ip_denied") == refused_before + 2

    def records():
        return [rec for rec in proxied.access_records() if rec["velquor_request_id"] in ids]
    assert wait_for(lambda: len(records()) == 2), proxied.access_records()[-5:]
    for rec, xff in zip(records(), ("198.51.100.9", "203.0.113.66")):
        assert (rec["response_status"], rec["error_reason"], rec["caller_ip"]) == (403, "FORBIDDEN", xff)
