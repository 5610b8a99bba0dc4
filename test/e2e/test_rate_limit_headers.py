"""What a caller is told about its limits: Retry-After on a 429 from a rate limit, and the
RateLimit-Policy and RateLimit fields where a rule asks for them, against the limiters'
own schedule. Each test runs on the in-memory limiters and on a real Redis."""

import random
import time

import pytest
import requests

from harness import free_port, gateway_config
from redis_peers import RedisServer, needs_redis

RULES = {
    # name: (RequestCount, WindowTime, Burst or None, ReportHeaders)
    "sec": (60, "1m", 1, True),
    "minute": (1, "1m", 1, True),
    "b1": (10, "10m", 1, True),
    "b10": (10, "10m", 10, True),
    "default5": (10, "10m", None, True),
    "plain": (60, "1m", 1, False),
    "tight": (60, "1m", 2, True),
    "wide": (60, "1m", 5, True),
    "q2": (2, None, None, False),
    "q4": (4, None, None, False),
    "half": (120, "1m", 2, True),
}
ROUTES = {
    # path: its rules
    "sec": ["sec"], "minute": ["minute"], "b1": ["b1"], "b10": ["b10"], "default5": ["default5"],
    "plain": ["plain"],
    "rate-first": ["tight", "q4"],   # the rate limit runs out first
    "quota-first": ["wide", "q2"],   # the quota does, and it reports though its rule does not ask
    "half": ["half"],
}


def rule(count, window, burst, report):
    out = {"LimitType": "RateLimit", "RequestCount": count}
    if window:
        out["WindowTime"] = window
    if burst is not None:
        out["Burst"] = burst
    if report:
        out["ReportHeaders"] = True
    return out


@pytest.fixture(scope="module")
def redis_server(tmp_path_factory):
    server = RedisServer(free_port(), tmp_path_factory.mktemp("redis")).start()
    yield server
    server.stop()


@pytest.fixture(scope="module", params=["memory", pytest.param("redis", marks=needs_redis)])
def gw(request, gateway_factory, upstream):
    config = gateway_config(
        servers={"up": upstream.url()},
        routes={name: {"TargetServer": "up", "PathPattern": f"/{name}", "UsageControlRules": rules}
                for name, rules in ROUTES.items()},
        Rules={"UsageControlRules": {name: rule(*settings) for name, settings in RULES.items()}},
    )
    # The tests play a trusted load balancer, so that each request names its caller IP.
    args = ["--gTrustedProxies", "127.0.0.1"]
    if request.param == "redis":
        args += ["--gUsageStore", request.getfixturevalue("redis_server").url(), "--gUsageStoreTimeout", "2s"]
    return gateway_factory(config, extra_args=args)


def fresh_ip():
    """A caller never seen before, also by a Redis that outlives one run."""
    return f"198.18.{random.randrange(256)}.{random.randrange(1, 255)}"


def get(gw, path, ip):
    return requests.get(gw.url(f"/{path}/echo"), headers={"X-Forwarded-For": ip}, timeout=10)


def fields(resp):
    """(status, r, t, Retry-After) of one answer; t and Retry-After None when absent."""
    value = resp.headers.get("RateLimit")
    r = t = None
    if value is not None:
        params = dict(p.split("=") for p in value.split(";")[1:])
        r, t = int(params["r"]), int(params["t"]) if "t" in params else None
    retry = resp.headers.get("Retry-After")
    return resp.status_code, r, t, int(retry) if retry is not None else None


# path, policy, then (status, r, t, Retry-After) of a new caller's requests at once. A rate
# limit of N per window W with Burst B lets B + 1 through at once, then one every W/N; r
# counts what would still pass now, t is when the caller's allowance is whole again (or,
# with r=0, when the next request passes), and a refusal's Retry-After is that wait.
SCHEDULES = [
    ("sec", '"sec";q=60;w=60', [(200, 1, 1, None), (200, 0, 1, None), (429, 0, 1, 1)]),
    ("minute", '"minute";q=1;w=60', [(200, 1, 60, None), (200, 0, 60, None), (429, 0, 60, 60), (429, 0, 60, 60)]),
    ("b1", '"b1";q=10;w=600', [(200, 1, 60, None), (200, 0, 60, None), (429, 0, 60, 60)]),
    ("b10", '"b10";q=10;w=600',
     [(200, 10 - k, 60 * (k + 1), None) for k in range(10)] + [(200, 0, 60, None), (429, 0, 60, 60)]),
    ("default5", '"default5";q=10;w=600',
     [(200, 5 - k, 60 * (k + 1), None) for k in range(5)] + [(200, 0, 60, None), (429, 0, 60, 60)]),
    # Of two rules, the one with the fewest requests left, and on a refusal the refusing one.
    ("rate-first", '"tight";q=60;w=60', [(200, 2, 1, None), (200, 1, 2, None), (200, 0, 1, None), (429, 0, 1, 1)]),
    # A quota never starts over: no t, and its 429 has no Retry-After.
    ("quota-first", '"q2";q=2', [(200, 1, None, None), (200, 0, None, None), (429, 0, None, None)]),
]


@pytest.mark.parametrize("path,policy,expected", SCHEDULES, ids=[s[0] for s in SCHEDULES])
def test_fields_follow_the_limiters_schedule(gw, path, policy, expected):
    ip = fresh_ip()
    got, policies = [], set()
    for _ in expected:
        resp = get(gw, path, ip)
        got.append(fields(resp))
        policies.add(resp.headers.get("RateLimit-Policy"))
        assert resp.headers.get("RateLimit", "").startswith(policy.split(";")[0] + ";"), resp.headers
    assert got == expected
    assert policies == {policy}


def test_without_report_headers_only_retry_after(gw, upstream):
    ip = fresh_ip()
    before = upstream.counters()["requests"]
    answers = [get(gw, "plain", ip) for _ in range(3)]
    assert [a.status_code for a in answers] == [200, 200, 429]
    assert upstream.counters()["requests"] - before == 2
    for a in answers:
        assert "RateLimit" not in a.headers and "RateLimit-Policy" not in a.headers, a.headers
    assert [a.headers.get("Retry-After") for a in answers] == [None, None, "1"]
    assert answers[2].text == "Too many requests"


def test_remaining_comes_back_after_the_wait(gw):
    # 120 per minute with Burst 2: three at once, then one every half second.
    ip = fresh_ip()
    assert [fields(get(gw, "half", ip))[:2] for _ in range(4)] == [(200, 2), (200, 1), (200, 0), (429, 0)]
    refused = get(gw, "half", ip)
    assert fields(refused)[0] == 429
    time.sleep(int(refused.headers["Retry-After"]))
    assert get(gw, "half", ip).status_code == 200, "the request passes once Retry-After has passed"
    # A second and a half after the last allowed request the caller's allowance is whole.
    time.sleep(1.6)
    assert fields(get(gw, "half", ip))[:2] == (200, 2)


def test_burst_sets_how_many_pass_at_once(gw):
    passed = {}
    for path in ("b1", "b10", "default5"):
        ip = fresh_ip()
        passed[path] = [get(gw, path, ip).status_code for _ in range(15)].count(200)
    assert passed == {"b1": 2, "b10": 11, "default5": 6}


def test_the_gateways_fields_replace_an_upstreams_own(gw):
    resp = requests.get(gw.url("/b10/headers"), params={"RateLimit": '"up";r=99', "RateLimit-Policy": '"up";q=99'},
                        headers={"X-Forwarded-For": fresh_ip()}, timeout=10)
    assert resp.status_code == 200
    assert (resp.headers["RateLimit-Policy"], resp.headers["RateLimit"]) == ('"b10";q=10;w=600', '"b10";r=10;t=60')
