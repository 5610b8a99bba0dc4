"""CORS rules: preflights answered by the gateway before auth, limits and the upstream;
the allow headers and Vary on the answers to actual requests, whoever produced them."""

import httpx
import pytest
import requests

from harness import free_port, gateway_config, metric, wait_for
from test_http2 import base, h2_client, tls_args
from test_tls_listener import listener_pair  # noqa: F401 (fixture)

METRICS = ["--sPrometheusEnabled", "--sPrometheusMetrics", "all"]
HS_KEY = "cors-test-secret-0123456789abcdef"
APP = "https://app.example.com"
EVIL = "https://evil.example.com"
PREFLIGHT_VARY = "Origin, Access-Control-Request-Method, Access-Control-Request-Headers"


def cors_config(upstream):
    return gateway_config(
        servers={"up": upstream.url(), "dead": f"http://127.0.0.1:{free_port()}"},
        routes={
            "cors": {"TargetServer": "up", "PathPattern": "/cors", "CORSRule": "app"},
            "creds": {"TargetServer": "up", "PathPattern": "/creds", "CORSRule": "creds"},
            "any": {"TargetServer": "up", "PathPattern": "/any", "CORSRule": "any"},
            "guarded": {"TargetServer": "up", "PathPattern": "/guarded", "CORSRule": "app", "AuthMethod": "hs"},
            "limited": {"TargetServer": "up", "PathPattern": "/limited", "CORSRule": "app",
                        "UsageControlRules": ["one"]},
            "walled": {"TargetServer": "up", "PathPattern": "/walled", "CORSRule": "app", "IPAccessRule": "nobody"},
            "dead": {"TargetServer": "dead", "PathPattern": "/dead", "CORSRule": "app"},
            "plain": {"TargetServer": "up", "PathPattern": "/plain"},
        },
        AuthMethods={"hs": {"Mode": "Bearer", "SigningMethod": "HS256", "KeyRef": "env:E2E_CORS_HS_KEY",
                            "RefuseOnMissing": True}},
        Rules={
            "CORSRules": {
                "app": {"AllowOrigins": [APP, "https://*.example.org"], "AllowMethods": ["GET", "PUT", "DELETE"],
                        "AllowHeaders": ["X-Trace", "Authorization"], "ExposeHeaders": ["X-Total", "X-Velquor-Request-Id"],
                        "MaxAge": 600},
                "creds": {"AllowOrigins": [APP], "AllowCredentials": True},
                "any": {"AllowOrigins": ["*"]},
            },
            "IPAccessRules": {"nobody": {"Deny": ["127.0.0.0/8"]}},
            "UsageControlRules": {"one": {"LimitType": "RateLimit", "RequestCount": 1}},
        })


@pytest.fixture(scope="module")
def gw(gateway_factory, upstream):
    return gateway_factory(cors_config(upstream), extra_args=METRICS, env={"E2E_CORS_HS_KEY": HS_KEY},
                           access_log=True)


def allow_headers(headers):
    return {k.lower(): v for k, v in headers.items() if k.lower().startswith("access-control-")}


def preflight(url, origin, method, requested=None, client=requests):
    headers = {"Origin": origin, "Access-Control-Request-Method": method}
    if requested is not None:
        headers["Access-Control-Request-Headers"] = requested
    return client.options(url, headers=headers, timeout=10)


# (path, origin, requested method, requested headers, status, the allow headers answered)
PREFLIGHTS = [
    ("/cors", APP, "PUT", "x-trace, content-type", 204,
     {"access-control-allow-origin": APP, "access-control-allow-methods": "GET, PUT, DELETE",
      "access-control-allow-headers": "x-trace, content-type", "access-control-max-age": "600"}),
    ("/cors", APP, "GET", None, 204,
     {"access-control-allow-origin": APP, "access-control-allow-methods": "GET, PUT, DELETE",
      "access-control-max-age": "600"}),
    ("/cors", EVIL, "PUT", None, 403, {}),                      # origin not allowed
    ("/cors", APP, "PATCH", None, 403, {}),                     # method not allowed
    ("/cors", APP, "GET", "x-trace, x-secret", 403, {}),        # one header not allowed
    ("/cors", "https://a.example.org", "GET", "authorization", 204,
     {"access-control-allow-origin": "https://a.example.org", "access-control-allow-methods": "GET, PUT, DELETE",
      "access-control-allow-headers": "authorization", "access-control-max-age": "600"}),
    ("/cors", "https://a.b.example.org", "GET", None, 403, {}),  # two labels
    ("/cors", "https://example.org", "GET", None, 403, {}),      # the bare domain
    ("/cors", "https://evil-example.org", "GET", None, 403, {}),  # a suffix look-alike
    ("/cors", "https://a.example.org.evil.net", "GET", None, 403, {}),
    ("/creds", APP, "POST", None, 204,
     {"access-control-allow-origin": APP, "access-control-allow-methods": "GET, HEAD, POST",
      "access-control-allow-credentials": "true"}),
    ("/creds", APP, "PUT", None, 403, {}),                      # not among the default methods
    ("/any", "https://whoever.test", "GET", None, 204,
     {"access-control-allow-origin": "*", "access-control-allow-methods": "GET, HEAD, POST"}),
    # Answered before auth (no token at all) and before limits (one request a period).
    ("/guarded", APP, "GET", "authorization", 204,
     {"access-control-allow-origin": APP, "access-control-allow-methods": "GET, PUT, DELETE",
      "access-control-allow-headers": "authorization", "access-control-max-age": "600"}),
    ("/limited", APP, "GET", None, 204,
     {"access-control-allow-origin": APP, "access-control-allow-methods": "GET, PUT, DELETE",
      "access-control-max-age": "600"}),
    ("/limited", APP, "GET", None, 204,
     {"access-control-allow-origin": APP, "access-control-allow-methods": "GET, PUT, DELETE",
      "access-control-max-age": "600"}),
    # The IP rule comes first.
    ("/walled", APP, "GET", None, 403, {}),
]


def test_preflights_are_answered_by_the_gateway(gw, upstream):
    before = upstream.counters()["requests"]
    for path, origin, method, requested, status, allowed in PREFLIGHTS:
        r = preflight(gw.url(path + "/items"), origin, method, requested)
        case = (path, origin, method, requested)
        assert r.status_code == status, case
        assert allow_headers(r.headers) == allowed, case
        if status == 204:
            assert r.content == b"" and "content-length" not in r.headers, case
            assert r.headers["Vary"] == PREFLIGHT_VARY, case
        else:
            assert r.text == ("FORBIDDEN" if path == "/walled" else "CORS REQUEST DENIED"), case
    assert upstream.counters()["requests"] == before, "a preflight reached the upstream"


def test_what_is_not_a_cors_preflight_goes_on(gw, upstream):
    before = upstream.counters()["requests"]
    # OPTIONS without Access-Control-Request-Method is an ordinary request (an actual one).
    r = requests.options(gw.url("/cors/items"), headers={"Origin": APP}, timeout=10)
    assert r.status_code == 200 and r.json()["method"] == "OPTIONS"
    assert r.headers["Access-Control-Allow-Origin"] == APP and r.headers["Vary"] == "Origin"
    # A route without a CORS rule hands a preflight to the upstream, headers untouched.
    r = preflight(gw.url("/plain/items"), APP, "PUT")
    assert r.status_code == 200 and r.json()["method"] == "OPTIONS"
    assert allow_headers(r.headers) == {} and "Vary" not in r.headers
    assert upstream.counters()["requests"] == before + 2


EXPOSE = "X-Total, X-Velquor-Request-Id"
UPSTREAM_CORS = "/headers?Vary=Accept-Encoding&Access-Control-Allow-Origin=*&Access-Control-Allow-Credentials=true"

# (path, Origin sent or None, status, the allow headers answered, Vary)
ACTUAL = [
    ("/cors/echo", APP, 200, {"access-control-allow-origin": APP, "access-control-expose-headers": EXPOSE}, "Origin"),
    ("/cors/echo", "https://a.example.org", 200,
     {"access-control-allow-origin": "https://a.example.org", "access-control-expose-headers": EXPOSE}, "Origin"),
    ("/cors/echo", EVIL, 200, {}, "Origin"),
    ("/cors/echo", None, 200, {}, "Origin"),
    # The upstream's own CORS headers give way to the rule's; its Vary is extended.
    ("/cors" + UPSTREAM_CORS, APP, 200,
     {"access-control-allow-origin": APP, "access-control-expose-headers": EXPOSE}, "Accept-Encoding, Origin"),
    ("/cors" + UPSTREAM_CORS, EVIL, 200, {}, "Accept-Encoding, Origin"),
    ("/cors/headers?Vary=Origin", APP, 200,
     {"access-control-allow-origin": APP, "access-control-expose-headers": EXPOSE}, "Origin"),
    ("/creds/echo", APP, 200, {"access-control-allow-origin": APP, "access-control-allow-credentials": "true"},
     "Origin"),
    ("/any/echo", "https://whoever.test", 200, {"access-control-allow-origin": "*"}, "Origin"),
    # Whoever answered: auth, the limiter, a dead upstream, the IP rule.
    ("/guarded/echo", APP, 401, {"access-control-allow-origin": APP, "access-control-expose-headers": EXPOSE},
     "Origin"),
    ("/dead/echo", APP, 502, {"access-control-allow-origin": APP, "access-control-expose-headers": EXPOSE}, "Origin"),
    ("/walled/echo", APP, 403, {"access-control-allow-origin": APP, "access-control-expose-headers": EXPOSE},
     "Origin"),
    ("/walled/echo", EVIL, 403, {}, "Origin"),
]


def test_actual_requests_carry_the_allow_headers_and_vary(gw):
    for path, origin, status, allowed, vary in ACTUAL:
        r = requests.get(gw.url(path), headers={"Origin": origin} if origin else {}, timeout=10)
        case = (path, origin)
        assert r.status_code == status, case
        assert allow_headers(r.headers) == allowed, case
        assert r.headers["Vary"] == vary, case


def test_a_limit_refusal_carries_the_allow_headers(gw):
    statuses = []
    for _ in range(2):
        r = requests.get(gw.url("/limited/echo"), headers={"Origin": APP}, timeout=10)
        statuses.append(r.status_code)
        assert r.headers["Access-Control-Allow-Origin"] == APP and r.headers["Vary"] == "Origin"
    assert 429 in statuses


def test_preflight_outcomes_in_metrics_and_access_log(gw):
    def count(reason, code):
        return metric(gw, "gw_requests_total", route="cors", method="OPTIONS", code=code, source="gateway",
                      reason=reason) or 0
    answered, denied = count("cors_preflight", "204"), count("cors_denied", "403")
    ids = [preflight(gw.url("/cors/x"), APP, "GET").headers["X-Velquor-Request-Id"],
           preflight(gw.url("/cors/x"), EVIL, "GET").headers["X-Velquor-Request-Id"]]
    assert (count("cors_preflight", "204"), count("cors_denied", "403")) == (answered + 1, denied + 1)

    def records():
        return [rec for rec in gw.access_records() if rec["velquor_request_id"] in ids]
    assert wait_for(lambda: len(records()) == 2), gw.access_records()[-5:]
    got = sorted((rec["response_status"], rec["error_reason"], rec["request_method"], rec["upstream_latency_ms"])
                 for rec in records())
    assert got == [(204, "CORS PREFLIGHT", "OPTIONS", 0), (403, "CORS REQUEST DENIED", "OPTIONS", 0)]


@pytest.fixture(scope="module")
def h2gw(gateway_factory, upstream, listener_pair):
    names, ca_file = listener_pair
    gw = gateway_factory(cors_config(upstream), extra_args=tls_args(names), env={"E2E_CORS_HS_KEY": HS_KEY})
    gw.ca_file = ca_file
    return gw


def test_the_same_over_http2(h2gw, upstream):
    before = upstream.counters()["requests"]
    with h2_client(h2gw) as c:
        ok = preflight(base(h2gw) + "/guarded/x", APP, "PUT", "x-trace", client=c)
        denied = preflight(base(h2gw) + "/cors/x", "https://a.b.example.org", "GET", client=c)
        actual = c.get(base(h2gw) + "/cors/echo", headers={"Origin": APP})
    assert upstream.counters()["requests"] == before + 1
    assert ok.http_version == denied.http_version == actual.http_version == "HTTP/2"
    assert ok.status_code == 204 and ok.content == b""
    assert allow_headers(ok.headers) == {"access-control-allow-origin": APP,
                                         "access-control-allow-methods": "GET, PUT, DELETE",
                                         "access-control-allow-headers": "x-trace", "access-control-max-age": "600"}
    assert ok.headers["vary"] == PREFLIGHT_VARY
    assert denied.status_code == 403 and denied.text == "CORS REQUEST DENIED" and allow_headers(denied.headers) == {}
    assert actual.status_code == 200 and actual.headers["access-control-allow-origin"] == APP
    assert actual.headers["vary"] == "Origin"
