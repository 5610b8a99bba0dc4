"""What the upstream sees of a request and what the client sees of a response, with a
trusted proxy in front of the gateway."""

import re

import pytest

from harness import gateway_config
from test_proxy_basics import fetch, upstream_view


@pytest.fixture(scope="module")
def shaped(gateway_factory, upstream):
    config = gateway_config(
        servers={"up": upstream.url()},
        routes={
            "all": {"TargetServer": "up", "PathPattern": "/all"},
            "custom": {"TargetServer": "up", "PathPattern": "/custom", "HeaderRule": "custom"},
            "restore": {"TargetServer": "up", "PathPattern": "/restore", "HeaderRule": "restore"},
        },
        Rules={"HeaderRules": {
            "custom": {"Mode": "Custom", "CustomHeadersList": ["X-Keep"], "Remove": ["X-Forwarded-For"],
                       "ForwardCookies": False},
            "restore": {"Mode": "All", "ForwardAuthorization": False, "Remove": ["X-Drop"],
                        "Set": {"Authorization": "Basic c2VydmljZTpzZWNyZXQ=", "X-Env": "prod"}},
        }},
    )
    # The tests connect from 127.0.0.1, which plays the load balancer in front of the gateway.
    return gateway_factory(config, extra_args=["--gTrustedProxies", "10.9.9.9, 127.0.0.1/32"])


def seen_headers(echo):
    seen = {}
    for name, value in echo["headers"]:
        seen.setdefault(name.lower(), []).append(value)
    return seen


def test_forbidden_and_reserved_headers_never_reach_the_upstream(shaped):
    resp, echo = upstream_view(shaped, "/all/echo", headers=[
        ("X_Under", "1"), ("X-User-Id", "admin"), ("x-real-ip", "6.6.6.6"), ("X-Velquor-User-Id", "forged"),
        ("X-Velquor-Anything", "x"), ("Traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"),
        ("Forwarded", "for=6.6.6.6"), ("X-Forwarded-Proto", "https"), ("X-Other", "kept"),
        ("Authorization", "Bearer t"), ("Cookie", "a=1")])
    seen = seen_headers(echo)
    for gone in ("x_under", "x-user-id", "x-real-ip", "x-velquor-user-id", "x-velquor-anything", "forwarded"):
        assert gone not in seen, gone
    assert seen["x-other"] == ["kept"]
    assert seen["authorization"] == ["Bearer t"] and seen["cookie"] == ["a=1"]
    assert seen["x-forwarded-proto"] == ["http"]
    assert seen["x-velquor-request-id"] == [resp.header("X-Velquor-Request-Id")]
    # A valid incoming trace keeps its trace id and flags under a new parent id.
    (traceparent,) = seen["traceparent"]
    assert re.fullmatch(r"00-0af7651916cd43dd8448eb211c80319c-[0-9a-f]{16}-01", traceparent)
    assert traceparent != "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"


@pytest.mark.parametrize("sent,expected", [
    ([], ["127.0.0.1"]),
    ([("X-Forwarded-For", "203.0.113.7")], ["203.0.113.7, 127.0.0.1"]),
    ([("X-Forwarded-For", "1.1.1.1"), ("X-Forwarded-For", "2.2.2.2, 10.9.9.9")], ["1.1.1.1, 2.2.2.2, 10.9.9.9, 127.0.0.1"]),
])
def test_forwarding_chain_from_a_trusted_proxy(shaped, sent, expected):
    _, echo = upstream_view(shaped, "/all/echo", headers=sent)
    assert seen_headers(echo)["x-forwarded-for"] == expected


def test_custom_mode_keeps_listed_and_always_kept_headers(shaped):
    _, echo = upstream_view(shaped, "/custom/echo", headers=[
        ("X-Keep", "yes"), ("X-Other", "no"), ("Content-Type", "text/plain"), ("Cookie", "a=1"),
        ("Accept", "*/*"), ("X-Forwarded-For", "203.0.113.7")])
    seen = seen_headers(echo)
    assert seen["x-keep"] == ["yes"] and seen["content-type"] == ["text/plain"]
    for gone in ("x-other", "cookie", "accept"):
        assert gone not in seen, gone
    # Remove never deletes X-Forwarded-For.
    assert seen["x-forwarded-for"] == ["203.0.113.7, 127.0.0.1"]


def test_set_restores_authorization_after_it_was_withheld(shaped):
    _, echo = upstream_view(shaped, "/restore/echo", headers=[
        ("Authorization", "Bearer client"), ("X-Api-Key", "k"), ("X-Auth-Token", "t"), ("X-Drop", "1"),
        ("X-Env", "dev")])
    seen = seen_headers(echo)
    assert seen["authorization"] == ["Basic c2VydmljZTpzZWNyZXQ="]
    assert seen["x-env"] == ["prod"]
    for gone in ("x-api-key", "x-auth-token", "x-drop"):
        assert gone not in seen, gone


@pytest.mark.parametrize("target,status", [("/all/headers?code=200&X-Powered-By=PHP&Server=up", 200), ("/nope", 404),
                                           ("/all/../x", 400)])
def test_client_response_is_hardened(shaped, target, status):
    resp = fetch(shaped, target)
    assert resp.status == status
    assert resp.header("Server") is None and resp.header("X-Powered-By") is None
    assert resp.header("X-Content-Type-Options") == "nosniff"
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",
                        resp.header("X-Velquor-Request-Id"))
