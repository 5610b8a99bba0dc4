"""Usage control and signed-token authentication against the real binary, with tokens
minted by PyJWT and keys made with cryptography."""

import base64
import hashlib
import hmac
import json
import shutil
import time
import uuid

import jwt
import pytest
import requests
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa

from harness import CONFIG_DIR, gateway_config, metric, wait_for

AUTHS_DIR = CONFIG_DIR / "auths"
SECRET = "e2e-shared-secret-0123456789abcdef"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def pem_public(key):
    return key.public_key().public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)


@pytest.fixture(scope="module")
def keys():
    return {"rsa": rsa.generate_private_key(public_exponent=65537, key_size=2048),
            "ec": ec.generate_private_key(ec.SECP256R1()),
            "ed": ed25519.Ed25519PrivateKey.generate(),
            "other_rsa": rsa.generate_private_key(public_exponent=65537, key_size=2048)}


@pytest.fixture(scope="module")
def gw(gateway_factory, upstream, keys):
    folder = f"e2e-{uuid.uuid4().hex[:8]}"
    (AUTHS_DIR / folder).mkdir(parents=True)
    for name in ("rsa", "ec", "ed"):
        (AUTHS_DIR / folder / f"{name}.pem").write_bytes(pem_public(keys[name]))
    # The raw form of an Ed25519 key: exactly its 32 bytes.
    (AUTHS_DIR / folder / "ed.raw").write_bytes(keys["ed"].public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw))

    def method(signing, key_ref, **extra):
        return {"Mode": "Bearer", "SigningMethod": signing, "KeyRef": key_ref, "RefuseOnMissing": True,
                "RefuseOnExpired": True, "IdClaimName": "sub", **extra}

    auth_methods = {
        "hs": method("HS256", "env:VELQUOR_E2E_HS_SECRET"),
        "lax": method("HS256", "env:VELQUOR_E2E_HS_SECRET", RefuseOnExpired=False, Issuer="iss-1",
                      Audience="aud-1"),
        "rs": method("RS256", f"file:{folder}/rsa.pem"),
        "es": method("ES256", f"file:{folder}/ec.pem"),
        "ed": method("EdDSA", f"file:{folder}/ed.pem"),
        "edraw": method("EdDSA", f"file:{folder}/ed.raw"),
        "raw": {**method("HS256", "env:VELQUOR_E2E_HS_SECRET", IdClaimName=""), "Mode": "RawHeader",
                "HeaderName": "X-Token"},
        "num": method("HS256", "env:VELQUOR_E2E_HS_SECRET", IdClaimName="uid"),
        "open": method("HS256", "env:VELQUOR_E2E_HS_SECRET", RefuseOnMissing=False),
    }
    routes = {name: {"TargetServer": "up", "PathPattern": f"/{name}", "AuthMethod": name} for name in auth_methods}
    routes["quota"] = {"TargetServer": "up", "PathPattern": "/quota", "UsageControlRules": ["three"]}
    routes["rate"] = {"TargetServer": "up", "PathPattern": "/rate", "UsageControlRules": ["slow"],
                      "ClientIDRule": "by-key"}
    routes["authed-quota"] = {"TargetServer": "up", "PathPattern": "/authed-quota", "AuthMethod": "hs",
                              "UsageControlRules": ["two"]}
    config = gateway_config(
        servers={"up": upstream.url()},
        routes=routes,
        AuthMethods=auth_methods,
        Rules={"UsageControlRules": {"three": {"LimitType": "RateLimit", "RequestCount": 3},
                                     "two": {"LimitType": "RateLimit", "RequestCount": 2},
                                     "slow": {"LimitType": "RateLimit", "RequestCount": 1, "WindowTime": "60m"}},
               "ClientIDRules": {"by-key": {"Modes": ["HeaderXApiKey"]}}},
    )
    try:
        # The tests play a trusted load balancer, so that each request can name its caller IP.
        yield gateway_factory(config, extra_args=["--gTrustedProxies", "127.0.0.1"],
                              env={"VELQUOR_E2E_HS_SECRET": SECRET + "\n"})
    finally:
        shutil.rmtree(AUTHS_DIR / folder, ignore_errors=True)


def claims(**extra):
    now = int(time.time())
    return {"sub": "user-1", "iat": now, "exp": now + 300, **extra}


def call(gw, path, token=None, header="Authorization", scheme="Bearer ", **headers):
    if token is not None:
        headers[header] = scheme + token
    return requests.get(gw.url(path + "/echo"), headers=headers, timeout=10)


def upstream_user(resp):
    assert resp.status_code == 200, (resp.status_code, resp.text)
    seen = {k.lower(): v for k, v in resp.json()["headers"]}
    return seen.get("x-velquor-user-id")


def test_each_signing_method_accepts_its_own_tokens(gw, keys):
    tokens = {
        "hs": jwt.encode(claims(), SECRET, algorithm="HS256"),
        "rs": jwt.encode(claims(), keys["rsa"], algorithm="RS256"),
        "es": jwt.encode(claims(), keys["ec"], algorithm="ES256"),
        "ed": jwt.encode(claims(), keys["ed"], algorithm="EdDSA"),
        "edraw": jwt.encode(claims(), keys["ed"], algorithm="EdDSA"),
    }
    for route, token in tokens.items():
        assert upstream_user(call(gw, f"/{route}", token)) == "user-1", route
    # The scheme word is case-insensitive.
    assert upstream_user(call(gw, "/hs", tokens["hs"], scheme="bearer ")) == "user-1"


def hs256_signed_with(secret, payload, alg="HS256"):
    header = b64url(json.dumps({"alg": alg, "typ": "JWT"}).encode())
    body = b64url(json.dumps(payload).encode())
    digest = {"HS256": hashlib.sha256, "HS512": hashlib.sha512}[alg]
    sig = hmac.new(secret, f"{header}.{body}".encode(), digest).digest()
    return f"{header}.{body}.{b64url(sig)}"


def test_forged_and_broken_tokens_are_refused(gw, keys):
    good = jwt.encode(claims(), SECRET, algorithm="HS256")
    header, payload, signature = good.split(".")
    tampered_payload = b64url(json.dumps(claims(sub="admin")).encode())
    cases = {
        "wrong secret": jwt.encode(claims(), "another-secret-of-some-length!!", algorithm="HS256"),
        "HS512 under the same secret": jwt.encode(claims(), SECRET, algorithm="HS512"),
        "alg none": b64url(b'{"alg":"none","typ":"JWT"}') + "." + payload + ".",
        "tampered payload": f"{header}.{tampered_payload}.{signature}",
        "not three parts": f"{header}.{payload}",
        "padding in signature": good + "=",
    }
    for what, token in cases.items():
        resp = call(gw, "/hs", token)
        assert (resp.status_code, resp.text) == (401, "Unauthorized"), what
    # An RS256 method never takes an HMAC token made with its public key as the secret.
    confused = hs256_signed_with(pem_public(keys["rsa"]), claims())
    assert call(gw, "/rs", confused).status_code == 401
    assert call(gw, "/rs", jwt.encode(claims(), keys["other_rsa"], algorithm="RS256")).status_code == 401
    # Without a credential, or with another scheme, the request is refused.
    assert call(gw, "/hs").status_code == 401
    assert call(gw, "/hs", "dXNlcjpwYXNz", scheme="Basic ").status_code == 401


def test_time_claims_issuer_and_audience(gw):
    now = int(time.time())
    expired = claims(exp=now - 5)
    not_yet = claims(nbf=now + 300)
    for payload in (expired, not_yet):
        assert call(gw, "/hs", jwt.encode(payload, SECRET, algorithm="HS256")).status_code == 401
    # Without RefuseOnExpired the times are not checked, but issuer and audience still are.
    lax = {"iss": "iss-1", "aud": ["other", "aud-1"]}
    for payload in (expired, not_yet):
        assert call(gw, "/lax", jwt.encode({**payload, **lax}, SECRET, algorithm="HS256")).status_code == 200
    for bad in ({"iss": "iss-2", "aud": "aud-1"}, {"iss": "iss-1", "aud": "aud-2"}, {"iss": "iss-1", "aud": 7}):
        assert call(gw, "/lax", jwt.encode(claims(**bad), SECRET, algorithm="HS256")).status_code == 401, bad


def test_caller_id_from_claim_or_fingerprint(gw):
    assert upstream_user(call(gw, "/num", jwt.encode(claims(uid=12345678), SECRET, algorithm="HS256"))) == \
        "1.2345678e+07"
    # No claim named by IdClaimName: the caller id is a fingerprint of the credential.
    token = jwt.encode(claims(), SECRET, algorithm="HS256")
    fingerprint = "cred:" + hashlib.sha256(token.encode()).hexdigest()[:8]
    assert upstream_user(call(gw, "/raw", token, header="X-Token", scheme="")) == fingerprint
    # A RawHeader value is the token itself: a "Bearer " in front breaks it.
    assert call(gw, "/raw", token, header="X-Token").status_code == 401


def test_missing_credential_when_not_refused_is_still_unauthorized(gw):
    resp = call(gw, "/open")
    assert (resp.status_code, resp.text) == (401, "Unauthorized")
    assert upstream_user(call(gw, "/open", jwt.encode(claims(), SECRET, algorithm="HS256"))) == "user-1"


def test_quota_refuses_and_the_upstream_never_sees_it(gw, upstream):
    before = upstream.counters()["requests"]
    statuses = [call(gw, "/quota").status_code for _ in range(5)]
    assert statuses == [200, 200, 200, 429, 429]
    assert upstream.counters()["requests"] - before == 3
    resp = call(gw, "/quota")
    assert (resp.status_code, resp.text) == (429, "Too many requests")
    assert resp.headers["X-Velquor-Request-Id"]


def test_rate_limit_per_client_ip_and_key(gw):
    def from_ip(ip, key):
        return call(gw, "/rate", **{"X-Forwarded-For": ip, "X-Api-Key": key}).status_code

    # One per hour with a burst of five more: six pass, the seventh is refused.
    assert [from_ip("203.0.113.1", "k1") for _ in range(7)] == [200] * 6 + [429]
    # A fresh caller IP with the spent key is refused by the key; a fresh key passes.
    assert from_ip("203.0.113.2", "k1") == 429
    assert from_ip("203.0.113.3", "k2") == 200
    # The caller IP is limited before any key: the spent IP is refused whatever key it sends.
    assert from_ip("203.0.113.1", "k3") == 429


def test_authenticated_callers_are_limited_by_caller_id(gw):
    alice = jwt.encode(claims(sub="alice"), SECRET, algorithm="HS256")
    bob = jwt.encode(claims(sub="bob"), SECRET, algorithm="HS256")

    def from_ip(ip, token):
        return call(gw, "/authed-quota", token, **{"X-Forwarded-For": ip}).status_code

    # A quota of two per caller key: the caller IP and then the caller id are counted.
    assert [from_ip("198.51.100.1", alice), from_ip("198.51.100.2", alice)] == [200, 200]
    assert from_ip("198.51.100.3", alice) == 429
    assert from_ip("198.51.100.4", bob) == 200


def test_refusals_say_why_without_the_token(gateway_factory, upstream):
    methods = {"hs": {"Mode": "Bearer", "SigningMethod": "HS256", "KeyRef": "env:VELQUOR_E2E_HS_SECRET",
                      "RefuseOnMissing": True, "RefuseOnExpired": True, "Issuer": "iss-1", "IdClaimName": "sub"},
               "raw": {"Mode": "RawHeader", "HeaderName": "X-Token", "SigningMethod": "HS256",
                       "KeyRef": "env:VELQUOR_E2E_HS_SECRET", "RefuseOnMissing": True}}
    config = gateway_config(servers={"up": upstream.url()},
                            routes={n: {"TargetServer": "up", "PathPattern": f"/{n}", "AuthMethod": n} for n in methods},
                            AuthMethods=methods)
    gw = gateway_factory(config, extra_args=["--gLogLevel", "debug", "--sPrometheusEnabled",
                                             "--sPrometheusMetrics", "gw_auth_refusals_total"],
                         env={"VELQUOR_E2E_HS_SECRET": SECRET})
    now = int(time.time())
    sign = lambda **c: jwt.encode({"sub": "u", "iss": "iss-1", **c}, SECRET, algorithm="HS256")  # noqa: E731
    cases = [  # (route, token, header, reason, challenge)
        ("hs", None, "Authorization", "missing", "Bearer"),
        ("hs", "Basic dXNlcjpwYXNz", "Authorization", "malformed", 'Bearer error="invalid_token"'),
        ("hs", "Bearer " + jwt.encode({"sub": "u"}, "another-secret-of-some-length!!", algorithm="HS256"),
         "Authorization", "bad_signature", 'Bearer error="invalid_token"'),
        ("hs", "Bearer " + jwt.encode({"sub": "u", "iss": "iss-1"}, SECRET, algorithm="HS512"), "Authorization",
         "wrong_algorithm", 'Bearer error="invalid_token"'),
        ("hs", "Bearer " + sign(exp=now - 5), "Authorization", "expired", 'Bearer error="invalid_token"'),
        ("hs", "Bearer " + sign(nbf=now + 300), "Authorization", "not_yet_valid", 'Bearer error="invalid_token"'),
        ("hs", "Bearer " + sign(iss="iss-2"), "Authorization", "wrong_issuer", 'Bearer error="invalid_token"'),
        ("hs", "Bearer " + jwt.encode({}, SECRET, algorithm="HS256"), "Authorization", "wrong_issuer",
         'Bearer error="invalid_token"'),
        # A RawHeader method names no scheme, so its 401 carries no Bearer challenge.
        ("raw", "garbage", "X-Token", "malformed", None),
    ]
    for route, token, header, reason, challenge in cases:
        resp = requests.get(gw.url(f"/{route}/x"), headers={header: token} if token else {}, timeout=10)
        assert (resp.status_code, resp.text) == (401, "Unauthorized"), reason
        assert resp.headers.get("WWW-Authenticate") == challenge, reason

    def refusals():
        return [r for r in gw.log_records() if r.get("message") == "token refused"]
    wait_for(lambda: len(refusals()) == len(cases))
    assert [(r["auth_method"], r["route"], r["reason"]) for r in refusals()] == \
        [(route, route, reason) for route, _, _, reason, _ in cases]
    log_text = gw.stderr_text()
    for _, token, _, _, _ in cases:
        if token:
            assert token.split(" ")[-1] not in log_text
    for reason in ("missing", "malformed", "expired", "wrong_issuer"):
        expected = sum(1 for c in cases if c[3] == reason)
        assert metric(gw, "gw_auth_refusals_total", reason=reason) == expected, reason
