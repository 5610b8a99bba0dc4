"""Keys from an identity provider: a JWKS URL or OIDC discovery served over HTTPS by a Python
server on loopback, tokens minted by PyJWT, the gateway choosing keys by kid and never
waiting on the provider."""

import json
import ssl
import threading
import time
import uuid
from collections import Counter
from concurrent.futures import ThreadPoolExecutor
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import jwt
import pytest
import requests
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa
from jwt.algorithms import ECAlgorithm, OKPAlgorithm, RSAAlgorithm

from harness import CERTS_DIR, ConfigFile, gateway_config, make_ca_and_leaf, metric, run_velquor, wait_for

TOKEN = "idp-support-token"


def jwk(private_key, kid, **extra):
    public = private_key.public_key()
    if isinstance(private_key, rsa.RSAPrivateKey):
        doc = json.loads(RSAAlgorithm.to_jwk(public))
    elif isinstance(private_key, ec.EllipticCurvePrivateKey):
        doc = json.loads(ECAlgorithm.to_jwk(public))
    else:
        doc = json.loads(OKPAlgorithm.to_jwk(public))
    return {**doc, "kid": kid, **extra}


class Idp:
    """An HTTPS identity provider whose answers the tests change as they go."""

    def __init__(self, tmp):
        ca_pem, leaf_pem, key_pem = make_ca_and_leaf()
        (tmp / "leaf.pem").write_bytes(leaf_pem)
        (tmp / "key.pem").write_bytes(key_pem)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(tmp / "leaf.pem", tmp / "key.pem")
        self.lock = threading.Lock()
        self.hits = Counter()
        self.sets = {}          # path -> JWKS document (dict) or raw body (str)
        self.down = set()       # paths answered 503
        self.delay = {}         # path -> seconds before answering
        self.issuer_override = None
        idp = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                path = self.path.split("?")[0]
                with idp.lock:
                    idp.hits[path] += 1
                    delay = idp.delay.get(path, 0)
                    down = path in idp.down
                    body = idp.sets.get(path)
                    issuer = idp.issuer_override
                time.sleep(delay)
                if path.endswith("/.well-known/openid-configuration"):
                    realm = path[: -len("/.well-known/openid-configuration")]
                    body = {"issuer": issuer or idp.base + realm, "jwks_uri": idp.base + realm + "/keys"}
                if down or body is None:
                    self.send_response(503 if down else 404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Cache-Control", "max-age=300")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.base = f"https://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        CERTS_DIR.mkdir(parents=True, exist_ok=True)
        self.ca_file = f"e2e-idp-ca-{uuid.uuid4().hex[:8]}.pem"
        (CERTS_DIR / self.ca_file).write_bytes(ca_pem)

    def publish(self, path, keys):
        with self.lock:
            self.sets[path] = keys if isinstance(keys, str) else {"keys": keys}

    def count(self, path):
        with self.lock:
            return self.hits[path]

    def close(self):
        self.server.shutdown()
        (CERTS_DIR / self.ca_file).unlink(missing_ok=True)


@pytest.fixture(scope="module")
def keys():
    return {"rsa1": rsa.generate_private_key(public_exponent=65537, key_size=2048),
            "rsa2": rsa.generate_private_key(public_exponent=65537, key_size=2048),
            "ec": ec.generate_private_key(ec.SECP256R1()),
            "ed": ed25519.Ed25519PrivateKey.generate()}


@pytest.fixture(scope="module")
def idp(tmp_path_factory):
    server = Idp(tmp_path_factory.mktemp("idp"))
    yield server
    server.close()


def method(idp, signing, key_ref, **extra):
    return {"Mode": "Bearer", "SigningMethod": signing, "KeyRef": key_ref, "CACertFile": idp.ca_file,
            "RefuseOnMissing": True, "RefuseOnExpired": True, "IdClaimName": "sub", **extra}


def routes_for(methods):
    return {name: {"TargetServer": "up", "PathPattern": f"/{name}", "AuthMethod": name} for name in methods}


def token(key, alg, kid=None, **claims):
    headers = {"kid": kid} if kid is not None else {}
    return jwt.encode({"sub": "user-1", "exp": int(time.time()) + 300, **claims}, key, algorithm=alg,
                      headers=headers)


def call(gw, route, bearer=None):
    headers = {"Authorization": "Bearer " + bearer} if bearer else {}
    return requests.get(gw.url(f"/{route}/x"), headers=headers, timeout=10)


@pytest.fixture(scope="module")
def gw(gateway_factory, upstream, idp, keys):
    idp.publish("/main/keys", [jwk(keys["rsa1"], "rsa-1"), jwk(keys["ec"], "ec-1"), jwk(keys["ed"], "ed-1"),
                               # Never usable by an RS256 method: a shared secret, and alg none.
                               {"kty": "oct", "kid": "hs-1", "k": "c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0"},
                               jwk(keys["rsa2"], "none-1", alg="none")])
    idp.publish("/storm/keys", [jwk(keys["rsa1"], "rsa-1")])
    idp.publish("/rotate/keys", [jwk(keys["rsa1"], "rsa-1")])
    idp.publish("/flaky/keys", [jwk(keys["ec"], "ec-1")])
    idp.publish("/laggy/keys", [jwk(keys["rsa1"], "rsa-1")])
    jwks = f"jwks:{idp.base}/main/keys"
    methods = {
        "rs": method(idp, "RS256", jwks),
        "es": method(idp, "ES256", jwks),
        "ed": method(idp, "EdDSA", jwks),
        "realm": method(idp, "RS256", f"oidc:{idp.base}/realm"),
        "storm": method(idp, "RS256", f"jwks:{idp.base}/storm/keys"),
        "rotate": method(idp, "RS256", f"jwks:{idp.base}/rotate/keys"),
        "flaky": method(idp, "ES256", f"jwks:{idp.base}/flaky/keys"),
        "laggy": method(idp, "RS256", f"jwks:{idp.base}/laggy/keys"),
        "local": {"Mode": "Bearer", "SigningMethod": "HS256", "KeyRef": "env:VELQUOR_E2E_IDP_SECRET",
                  "RefuseOnMissing": True},
    }
    idp.publish("/realm/keys", [jwk(keys["rsa1"], "rsa-1")])
    config = gateway_config(servers={"up": upstream.url()}, routes=routes_for(methods), AuthMethods=methods)
    return gateway_factory(config, extra_args=["--gLogLevel", "debug", "--sToken", TOKEN, "--sPrometheusEnabled",
                                               "--sPrometheusMetrics", "all"],
                           env={"VELQUOR_E2E_IDP_SECRET": "local-secret-0123456789abcdef0123"})


def test_tokens_of_each_key_type_pass_with_the_key_their_kid_names(gw, keys):
    assert call(gw, "rs", token(keys["rsa1"], "RS256", "rsa-1")).status_code == 200
    assert call(gw, "es", token(keys["ec"], "ES256", "ec-1")).status_code == 200
    assert call(gw, "ed", token(keys["ed"], "EdDSA", "ed-1")).status_code == 200
    # Without kid, the keys that fit the method are tried.
    assert call(gw, "rs", token(keys["rsa1"], "RS256")).status_code == 200
    # A kid naming a key of another type, or a key the set never had.
    assert call(gw, "rs", token(keys["ec"], "ES256", "ec-1")).status_code == 401
    assert call(gw, "rs", token(keys["rsa2"], "RS256", "rsa-1")).status_code == 401


def test_a_key_set_never_turns_a_method_into_hmac_or_none(gw, keys):
    secret = b"secret-secret-secret-secret"
    forged = jwt.encode({"sub": "admin"}, secret, algorithm="HS256", headers={"kid": "hs-1"})
    assert call(gw, "rs", forged).status_code == 401
    unsigned = jwt.encode({"sub": "admin"}, None, algorithm="none", headers={"kid": "none-1"})
    assert call(gw, "rs", unsigned).status_code == 401
    assert call(gw, "rs", token(keys["rsa2"], "RS256", "none-1")).status_code == 401


def test_discovery_supplies_the_issuer(gw, idp, keys):
    realm = idp.base + "/realm"
    assert call(gw, "realm", token(keys["rsa1"], "RS256", "rsa-1", iss=realm)).status_code == 200
    assert call(gw, "realm", token(keys["rsa1"], "RS256", "rsa-1", iss=idp.base + "/other")).status_code == 401


def test_rotation_and_unknown_kid_fetches(gw, idp, keys):
    assert call(gw, "rotate", token(keys["rsa1"], "RS256", "rsa-1")).status_code == 200
    before = idp.count("/rotate/keys")
    idp.publish("/rotate/keys", [jwk(keys["rsa2"], "rsa-2")])
    # The new kid is unknown until the gateway fetches again: the token sets the fetch off
    # and its request waits for it.
    fresh = token(keys["rsa2"], "RS256", "rsa-2")
    assert call(gw, "rotate", fresh).status_code == 200
    assert idp.count("/rotate/keys") == before + 1
    # The old key is gone with the set it was in.
    assert call(gw, "rotate", token(keys["rsa1"], "RS256", "rsa-1")).status_code == 401

    # A storm of unknown kids fetches at most once per 30 seconds.
    before = idp.count("/storm/keys")
    bogus = [token(keys["rsa1"], "RS256", f"bogus-{i}") for i in range(1000)]
    with ThreadPoolExecutor(8) as pool:
        statuses = Counter(pool.map(lambda t: call(gw, "storm", t).status_code, bogus))
    assert statuses == {401: 1000}
    time.sleep(0.5)
    assert idp.count("/storm/keys") - before <= 1


def test_provider_down_or_slow_after_start(gw, idp, keys):
    good = token(keys["ec"], "ES256", "ec-1")
    with idp.lock:
        idp.down.add("/flaky/keys")
    try:
        # An unknown kid makes the gateway fetch; the fetch fails and the last keys stay.
        call(gw, "flaky", token(keys["ec"], "ES256", "not-there"))
        assert wait_for(lambda: any(r.get("message") == "key fetch failed, keeping the last good keys"
                                    for r in gw.log_records()))
        assert call(gw, "flaky", good).status_code == 200
    finally:
        with idp.lock:
            idp.down.discard("/flaky/keys")
    with idp.lock:
        idp.delay["/laggy/keys"] = 5
    try:
        # An unknown kid sets off a fetch that takes 5 s; only its own request waits for it.
        with ThreadPoolExecutor(1) as pool:
            waiting = pool.submit(call, gw, "laggy", token(keys["rsa1"], "RS256", "new-kid"))
            time.sleep(0.3)
            started = time.monotonic()
            for _ in range(20):
                assert call(gw, "laggy", token(keys["rsa1"], "RS256", "rsa-1")).status_code == 200
                assert call(gw, "es", good).status_code == 200

            assert time.monotonic() - started < 3
            assert not waiting.done()
            assert waiting.result().status_code == 401
    finally:
        with idp.lock:
            idp.delay.pop("/laggy/keys", None)


def test_refusals_name_the_reason_and_never_the_token(gw, idp, keys):
    unknown = token(keys["ec"], "ES256", "never-published")
    call(gw, "es", unknown)
    records = [r for r in gw.log_records() if r.get("message") == "token refused" and r.get("route") == "es"]
    assert records and records[-1]["reason"] == "unknown_kid"
    assert unknown not in gw.stderr_text()
    assert metric(gw, "gw_auth_refusals_total", reason="unknown_kid") >= 1
    source = f"jwks:{idp.base}/main/keys"
    assert metric(gw, "gw_auth_keys", source=source) == 3
    assert metric(gw, "gw_auth_key_fetches_total", source=source, outcome="ok") >= 2
    assert metric(gw, "gw_auth_keys_age_seconds", source=source) >= 0


def swap(gw, doc):
    return requests.post(f"http://127.0.0.1:{gw.support_port}/api/v1/gateway/config/swap", data=json.dumps(doc),
                         headers={"Authorization": f"Bearer {TOKEN}"}, timeout=30)


@pytest.mark.parametrize("path,problem", [
    ("/bad-json/keys", "{not json"),
    ("/no-keys/keys", {"other": []}),
    ("/huge/keys", json.dumps({"keys": [], "pad": "x" * (1 << 20)})),
    ("/down/keys", None),
], ids=["malformed", "no keys array", "over 1 MiB", "down"])
def test_a_swap_to_a_source_that_cannot_be_fetched_is_refused(gw, upstream, idp, keys, path, problem):
    if problem is not None:
        idp.publish(path, problem)
    methods = {"rs": method(idp, "RS256", f"jwks:{idp.base}{path}")}
    r = swap(gw, gateway_config(servers={"up": upstream.url()}, routes=routes_for(methods), AuthMethods=methods))
    # Refused as a configuration whose keys cannot be loaded is: the error goes to the log.
    assert r.status_code == 500, r.text
    assert wait_for(lambda: any(f"failed to load key for KeyRef \"jwks:{idp.base}{path}\"" in r.get("message", "")
                                for r in gw.log_records()))
    # The running configuration stays.
    assert call(gw, "es", token(keys["ec"], "ES256", "ec-1")).status_code == 200


def test_a_swap_to_discovery_with_another_issuer_is_refused(gw, upstream, idp):
    with idp.lock:
        idp.issuer_override = "https://elsewhere.example"
    try:
        methods = {"r": method(idp, "RS256", f"oidc:{idp.base}/realm2")}
        idp.publish("/realm2/keys", [])
        r = swap(gw, gateway_config(servers={"up": upstream.url()}, routes=routes_for(methods), AuthMethods=methods))
        assert r.status_code == 500
        assert wait_for(lambda: any('issuer "https://elsewhere.example" is not' in r.get("message", "")
                                    for r in gw.log_records()))
    finally:
        with idp.lock:
            idp.issuer_override = None


def test_provider_down_at_start_up(gateway_factory, upstream, idp, keys):
    path = f"/late-{uuid.uuid4().hex[:6]}/keys"
    with idp.lock:
        idp.down.add(path)
    methods = {"late": method(idp, "RS256", f"jwks:{idp.base}{path}"),
               "local": {"Mode": "Bearer", "SigningMethod": "HS256", "KeyRef": "env:VELQUOR_E2E_IDP_SECRET",
                         "RefuseOnMissing": True}}
    secret = "local-secret-0123456789abcdef0123"
    gw = gateway_factory(gateway_config(servers={"up": upstream.url()}, routes=routes_for(methods),
                                        AuthMethods=methods),
                         env={"VELQUOR_E2E_IDP_SECRET": secret})
    good = token(keys["rsa1"], "RS256", "rsa-1")
    r = call(gw, "late", good)
    assert (r.status_code, r.text) == (503, "AUTH KEYS UNAVAILABLE")
    # Other routes are untouched.
    assert call(gw, "local", jwt.encode({"sub": "u"}, secret, algorithm="HS256")).status_code == 200
    idp.publish(path, [jwk(keys["rsa1"], "rsa-1")])
    with idp.lock:
        idp.down.discard(path)
    assert wait_for(lambda: call(gw, "late", good).status_code == 200, timeout=20)


def test_check_deep_fetches_each_source_once(idp, keys, upstream):
    idp.publish("/check/keys", [jwk(keys["rsa1"], "rsa-1"), jwk(keys["ec"], "ec-1"), jwk(keys["rsa2"], "enc-1", use="enc")])
    methods = {"a": method(idp, "RS256", f"jwks:{idp.base}/check/keys"),
               "b": method(idp, "ES256", f"jwks:{idp.base}/check/keys"),
               "gone": method(idp, "RS256", f"jwks:{idp.base}/missing/keys")}
    doc = gateway_config(servers={"up": upstream.url()}, routes=routes_for(methods), AuthMethods=methods)
    before = idp.count("/check/keys")
    with ConfigFile(doc) as name:
        result = run_velquor("check", "--deep", "--gConfigPath", name)
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert f"jwks:{idp.base}/check/keys (auth method a, b)" in out
    assert "✓ 2 keys (1 ES256, 1 RS256)" in out
    assert 'skipped key 3 (kid "enc-1"): use is "enc", not "sig"' in out
    assert f"✗ fetching {idp.base}/missing/keys: HTTP status 404" in out
    assert idp.count("/check/keys") == before + 1
    # A URL that is not https is refused before anything is fetched.
    methods["a"]["KeyRef"] = "jwks:http://127.0.0.1/keys"
    doc = gateway_config(servers={"up": upstream.url()}, routes=routes_for(methods), AuthMethods=methods)
    with ConfigFile(doc, schema_valid=False) as name:
        out = run_velquor("check", "--deep", "--gConfigPath", name).stdout
    assert "Identity provider URL can't be used" in out and "the scheme must be https" in out
    assert "IDENTITY PROVIDERS" not in out


def test_a_swap_naming_the_same_source_keeps_its_keys(gateway_factory, upstream, idp, keys):
    path = f"/kept-{uuid.uuid4().hex[:6]}/keys"
    idp.publish(path, [jwk(keys["ed"], "ed-1")])
    methods = {"a": method(idp, "EdDSA", f"jwks:{idp.base}{path}")}
    gw = gateway_factory(gateway_config(servers={"up": upstream.url()}, routes=routes_for(methods), AuthMethods=methods),
                         extra_args=["--sToken", TOKEN])
    good = token(keys["ed"], "EdDSA", "ed-1")
    assert call(gw, "a", good).status_code == 200
    fetched = idp.count(path)
    # The provider goes down; a configuration that names the same source keeps its keys.
    with idp.lock:
        idp.down.add(path)
    methods["b"] = method(idp, "EdDSA", f"jwks:{idp.base}{path}")
    r = swap(gw, gateway_config(servers={"up": upstream.url()}, routes=routes_for(methods), AuthMethods=methods))
    assert r.status_code == 200, r.text
    assert call(gw, "a", good).status_code == 200
    assert call(gw, "b", good).status_code == 200
    assert idp.count(path) == fetched
