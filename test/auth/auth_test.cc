/*
 * Drives credential extraction and the Auth class through tables: a row holds a method, a request
 * and the expected outcome, and a loop feeds it to the code. The suite fixture puts an HMAC secret
 * and an RSA public key into environment variables, and the methods point at them with env:
 * references, so the set-up must run before Load, and Load before Authenticate. Tokens are minted
 * on the spot against the real clock, so time claims are offsets from now. The later tests look at
 * what Load leaves behind: old keys after a failure, one material per reference, and reloads
 * racing with readers.
 */
#include "auth/auth.h"
#include "auth/refusal.h"
#include "testing/tokens.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>
#include <vector>

namespace velquor::auth {


namespace {

using nlohmann::json;
using Clock = std::chrono::system_clock;

// These bytes sign the tokens and also reach Auth through the environment; changing one side alone
// would turn good tokens into bad signatures.
constexpr char kSecret[] = "a-shared-secret-of-thirty-two-by";
// The part after env: must equal the variable name that SetUpTestSuite sets.
constexpr char kHmacRef[] = "env:VELQUOR_AUTH_TEST_HMAC";
constexpr char kRsaRef[] = "env:VELQUOR_AUTH_TEST_RSA";

// Fields that are not passed keep their defaults, so a test switches on just the refusals and
// claim checks it needs.
config::AuthMethod method(std::string mode, std::string signing, std::string keyRef) {
  config::AuthMethod m;
  m.Mode = std::move(mode);
  m.SigningMethod = std::move(signing);
  m.KeyRef = std::move(keyRef);
  return m;
}

// Adds rather than sets, so a list may name a header twice, as the row with two Authorization
// values does.
http::Request requestWith(std::initializer_list<std::pair<std::string_view, std::string_view>> headers) {
  http::Request r;
  for (const auto& [name, value] : headers) r.header.add(name, value);
  return r;
}

// The null header makes mint write its default one, with alg HS256 and typ JWT.
std::string hs256(const json& claims) { return tokens::mint({"HS256", kSecret, nullptr}, claims, nullptr); }

// Whole seconds, the unit of exp and nbf. The fraction is cut off, so unixNow() - 1 is at least
// one second behind the clock.
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
}

class AuthTest : public ::testing::Test {
 protected:
  // One key pair for the suite. Its public half is what kRsaRef leads to, so a token signed with
  // it fits a method that uses that reference.
  static inline PKey rsa;

  static void SetUpTestSuite() {
    // The key must exist before its PEM can be exported. The last variable is removed explicitly,
    // so a value inherited from the shell cannot give the unset-key rows a key.
    rsa = tokens::generateKey("RSA", nullptr);
    ::setenv("VELQUOR_AUTH_TEST_HMAC", kSecret, 1);
    ::setenv("VELQUOR_AUTH_TEST_RSA", tokens::publicPEM(rsa).c_str(), 1);
    ::unsetenv("VELQUOR_AUTH_TEST_UNSET");
  }
  // setenv changes the whole process, so the variables are removed again before another suite
  // runs.
  static void TearDownTestSuite() {
    ::unsetenv("VELQUOR_AUTH_TEST_HMAC");
    ::unsetenv("VELQUOR_AUTH_TEST_RSA");
  }

  // The map's keys are the method names that Load quotes in its errors, as in auth method "bad".
  static config::GlobalSetup setupWith(std::map<std::string, config::AuthMethod> methods) {
    config::GlobalSetup cfg;
    cfg.AuthMethods = std::move(methods);
    return cfg;
  }
};

// The scheme word matches in either case but needs a plain space after it; a tab does not do.
// Further white space around the token is trimmed. An empty token and no token are different
// answers: "Bearer " gives an empty string, "Bearer" gives nullopt.
TEST(CutBearer, NeedsTheSchemeWordAndOneSpace) {
  struct Case {
    std::string value;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"Bearer abc.def.ghi", "abc.def.ghi"},
      {"bearer abc", "abc"},
      {"BeArEr   abc \t", "abc"},
      {"BEARER  abc  ", "abc"},
      {"Bearer \u00a0abc\u3000", "abc"},  // Unicode white space trimmed too
      {"Bearer    ", ""},
      {"Bearer ", ""},
      {"Bearer", std::nullopt},
      {"Bearer\tabc", std::nullopt},
      {"Bearerabc", std::nullopt},
      {"Basic dXNlcjpwYXNz", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // The rows share one assertion, so the trace is what tells which input failed.
    SCOPED_TRACE(c.value);
    EXPECT_EQ(CutBearer(c.value), c.token);
  }
}

// Bearer mode cuts the prefix and trims, while RawHeader hands over the named header's value
// untouched, so " tok " keeps its spaces. A wrong scheme, an absent header and the JWE mode give
// an empty string here; it is Authenticate that reports them differently.
TEST(GetCredentialValue, TakesTheTokenTheModeNames) {
  auto raw = method("RawHeader", "HS256", kHmacRef);
  raw.HeaderName = "X-Api-Token";
  struct Case {
    config::AuthMethod method;
    http::Request request;
    std::string want;
  };
  const Case cases[] = {
      {method("Bearer", "HS256", kHmacRef), requestWith({{"authorization", "bearer  tok "}}), "tok"},
      {method("Bearer", "HS256", kHmacRef), requestWith({{"Authorization", "Basic tok"}}), ""},
      {method("Bearer", "HS256", kHmacRef),
       requestWith({{"Authorization", "Bearer first"}, {"Authorization", "Bearer second"}}), "first"},
      {raw, requestWith({{"x-api-token", " tok "}}), " tok "},
      {raw, requestWith({{"Authorization", "Bearer tok"}}), ""},
      {method("JWE", "HS256", kHmacRef), requestWith({{"Authorization", "Bearer tok"}}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method.Mode + " " + c.want);
    EXPECT_EQ(GetCredentialValue(c.method, c.request), c.want);
  }
}

// Three outcomes are told apart: an error, success with Authenticated true, and success with it
// false. The last one covers a missing credential that the method tolerates and a valid token that
// has no claims.
TEST_F(AuthTest, AuthenticatesPerMode) {
  auto lenient = method("Bearer", "HS256", kHmacRef);
  // Lenient refers to missing credentials alone. Expiry is still checked, or the expired row would
  // succeed.
  lenient.RefuseOnExpired = true;
  // A number claim on purpose: the id must come back as text, 3 as "3". The raw method does the
  // same with a boolean.
  lenient.IdClaimName = "n";
  // Copied after the fields above are set, so strict keeps the expiry check and the id claim and
  // adds two demands of its own.
  auto strict = lenient;
  strict.RefuseOnMissing = true;
  strict.Issuer = "idp";
  auto raw = method("RawHeader", "HS256", kHmacRef);
  raw.HeaderName = "X-Api-Token";
  raw.RefuseOnMissing = true;
  raw.IdClaimName = "ok";
  // Not part of the setup loaded below. Authenticate takes the method as an argument, and its
  // KeyRef is loaded through the others, so the absent HeaderName is what the row reports.
  auto rawUnnamed = method("RawHeader", "HS256", kHmacRef);

  Auth auth;
  ASSERT_TRUE(auth.Load(setupWith({{"lenient", lenient}, {"strict", strict}, {"raw", raw}})).ok());

  const json claims = {{"sub", "u1"}, {"n", 3}, {"ok", true}};
  // The claims as text. The loop uses two things from it: whether it is empty, and the entry for
  // the method's id claim.
  const std::map<std::string, std::string> data = {{"sub", "u1"}, {"n", "3"}, {"ok", "true"}};
  const std::string token = hs256(claims);
  const std::string expired = hs256({{"sub", "u1"}, {"exp", unixNow() - 1}});

  struct Case {
    std::string name;
    config::AuthMethod method;
    http::Request request;
    std::string error;  // empty: none
    // Compared as a pointer. It stays null for errors that carry no kind, such as an unsupported
    // mode.
    const config::ProblemKind* kind;
    std::map<std::string, std::string> data;  // non-empty: authenticated with these
    std::string headerName;
  };
  const Case cases[] = {
      {"bearer token", lenient, requestWith({{"Authorization", "Bearer " + token}}), "", nullptr, data, ""},
      {"lower-case scheme", lenient, requestWith({{"Authorization", "bearer " + token}}), "", nullptr, data, ""},
      {"no header, missing allowed", lenient, requestWith({}), "", nullptr, {}, ""},
      {"blank token, missing allowed", lenient, requestWith({{"Authorization", "Bearer    "}}), "", nullptr, {}, ""},
      {"token without claims", lenient, requestWith({{"Authorization", "Bearer " + hs256(json::object())}}), "",
       nullptr, {}, ""},
      {"no header, missing refused", strict, requestWith({}), "auths: auth value not present on request",
       &ErrAuthValueMissing, {}, ""},
      {"Basic credential", lenient, requestWith({{"Authorization", "Basic dXNlcjpwYXNz"}}),
       "auths: token failed validation: missing 'Bearer ' prefix", &ErrTokenInvalid, {}, ""},
      {"expired token", lenient, requestWith({{"Authorization", "Bearer " + expired}}),
       "bearer-token: auths: token expired: token is expired", &ErrTokenExpired, {}, ""},
      {"foreign issuer", strict, requestWith({{"Authorization", "Bearer " + token}}),
       R"(bearer-token: auths: token failed validation: issuer mismatch: expected "idp", got "")", &ErrTokenInvalid,
       {}, ""},
      {"forged token", lenient,
       requestWith({{"Authorization", "Bearer " + tokens::mint({"HS256", "guess", nullptr}, claims, nullptr)}}),
       "bearer-token: auths: token failed validation: signature is invalid", &ErrTokenInvalid, {}, ""},
      {"raw header token", raw, requestWith({{"x-api-token", " " + token + "\t"}}), "", nullptr, data,
       "X-Api-Token"},
      {"raw header holding a bearer value", raw, requestWith({{"X-Api-Token", "Bearer " + token}}),
       "raw-header(X-Api-Token): auths: token failed validation: token is malformed: header is not unpadded "
       "base64url",
       &ErrTokenInvalid, {}, "X-Api-Token"},
      {"raw header missing", raw, requestWith({{"Authorization", "Bearer " + token}}),
       "auths: auth value not present on request", &ErrAuthValueMissing, {}, "X-Api-Token"},
      {"raw header without a name", rawUnnamed, requestWith({}),
       "auths: validator misconfigured: HeaderName not configured", &ErrValidatorMisconfigured, {}, ""},
      {"JWE", method("JWE", "HS256", kHmacRef), requestWith({{"Authorization", "Bearer " + token}}),
       R"(auth: mode "JWE" not supported yet)", nullptr, {}, ""},
      {"unknown mode", method("Basic", "HS256", kHmacRef), requestWith({{"Authorization", "Bearer " + token}}),
       R"(auth: unknown auth mode "Basic")", nullptr, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = auth.Authenticate(c.method, c.request);
    // Message and kind are checked separately, because the two mode errors have a text but a null
    // kind.
    if (!c.error.empty()) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message, c.error);
      EXPECT_EQ(result.error().kind, c.kind);
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->Authenticated, !c.data.empty());
    // The method's IdClaimName claim, as text.
    const std::string& idClaim = c.method.IdClaimName;
    // With IdClaimName "n" and the full data the id must be "3". Without data, or when the method
    // names no claim, it must be absent, not an empty string.
    if (idClaim.empty() || !c.data.contains(idClaim)) EXPECT_FALSE(result->IdClaim);
    else EXPECT_EQ(result->IdClaim, c.data.at(idClaim));
    // The raw row sends x-api-token but must report X-Api-Token, the spelling from the
    // configuration. Bearer rows report an empty name.
    EXPECT_EQ(result->HeaderName, c.headerName);
  }
}

// refusalOf has just the error to go by, so this test ties the errors Authenticate makes to the
// Refusal values read from them.
TEST_F(AuthTest, RefusalsNameWhatWasWrongWithTheToken) {
  auto strict = method("Bearer", "HS256", kHmacRef);
  strict.RefuseOnMissing = true;
  strict.RefuseOnExpired = true;
  strict.Issuer = "idp";
  strict.Audience = "api";
  auto lenient = strict;  // claims other than issuer and audience go unchecked
  lenient.RefuseOnExpired = false;
  Auth auth;
  // Loading strict is enough for lenient too, since keys are found by KeyRef and both share one.
  // The method with the unset variable is left out, which is why its row ends as misconfigured.
  ASSERT_TRUE(auth.Load(setupWith({{"strict", strict}})).ok());

  const json good = {{"sub", "u1"}, {"iss", "idp"}, {"aud", "api"}};
  // update replaces a claim of the same name and adds a new one, so {"iss": "other"} gives a
  // correctly signed token whose issuer alone is wrong.
  auto with = [&](json change) {
    json claims = good;
    claims.update(change);
    return "Bearer " + hs256(claims);
  };
  struct Case {
    std::string name;
    config::AuthMethod method;
    std::string authorization;  // empty: no header
    Refusal reason;
  };
  // The HS512 row uses the right secret, so its algorithm is the sole ground for refusal; the row
  // signed with "guess" has the right algorithm and fails on the signature.
  const Case cases[] = {
      {"no token", strict, "", Refusal::missing},
      {"Basic credential", strict, "Basic dXNlcjpwYXNz", Refusal::malformed},
      {"not a JWS", strict, "Bearer abc", Refusal::malformed},
      {"header not JSON", strict, "Bearer bm90IGpzb24.e30.c2ln", Refusal::malformed},
      {"HS512 for an HS256 method", strict, "Bearer " + tokens::mint({"HS512", kSecret, nullptr}, good, nullptr),
       Refusal::wrong_algorithm},
      {"another secret", strict, "Bearer " + tokens::mint({"HS256", "guess", nullptr}, good, nullptr),
       Refusal::bad_signature},
      // The header's alg is quoted in the reason's detail; it must not pass for another reason.
      {"an alg that reads like a reason", strict,
       "Bearer " + tokens::mint({"HS256", kSecret, nullptr}, good, {{"alg", "issuer mismatch audience"}}),
       Refusal::wrong_algorithm},
      {"expired", strict, with({{"exp", unixNow() - 1}}), Refusal::expired},
      {"not yet valid", strict, with({{"nbf", unixNow() + 60}}), Refusal::not_yet_valid},
      {"foreign issuer", strict, with({{"iss", "other"}}), Refusal::wrong_issuer},
      {"foreign issuer, lenient", lenient, with({{"iss", "other"}}), Refusal::wrong_issuer},
      {"foreign audience", strict, with({{"aud", json::array({"web"})}}), Refusal::wrong_audience},
      {"audience a number", lenient, with({{"aud", 7}}), Refusal::wrong_audience},
      {"key never loaded", method("Bearer", "HS256", "env:VELQUOR_AUTH_TEST_UNSET"), "Bearer " + hs256(good),
       Refusal::misconfigured},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request request = c.authorization.empty() ? requestWith({}) : requestWith({{"Authorization", c.authorization}});
    auto result = auth.Authenticate(c.method, request);
    ASSERT_FALSE(result.ok());
    // Comparing names instead of enum values makes a mismatch readable in the test output.
    EXPECT_EQ(refusalName(refusalOf(result.error())), refusalName(c.reason)) << result.error().message;
    // The reason's text never quotes the token.
    if (c.authorization.size() > 7) {
      // "Bearer " is seven characters long, so substr(7) is the token. A shorter value would make
      // substr throw, and one of exactly seven would search for an empty string, which is found at
      // position 0.
      EXPECT_EQ(result.error().message.find(c.authorization.substr(7)), std::string::npos);
    }
  }
}

// A failed Load must change nothing. Each round loads a good method beside a broken one, then
// authenticates with the key from the earlier successful Load.
TEST_F(AuthTest, LoadFailuresNameTheMethodAndKeepThePreviousKeys) {
  auto bearer = method("Bearer", "HS256", kHmacRef);
  // Other modes need no key.
  auto jwe = method("JWE", "HS256", "");

  Auth auth;
  // This request has no credential, which the method would tolerate after a Load. Before one it is
  // an error, so a forgotten Load cannot pass for an anonymous request.
  auto before = auth.Authenticate(bearer, requestWith({}));
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().message, "auth: Load must be called before Authenticate");
  EXPECT_TRUE(before.error().Is(ErrLoadBeforeAuthenticate));

  ASSERT_TRUE(auth.Load(setupWith({{"m", bearer}, {"jwe", jwe}})).ok());

  struct Case {
    config::AuthMethod method;
    std::string message;
    const config::ProblemKind* kind;
  };
  // The RS256 row points at the HMAC secret, which is not PEM text. The PS256 row points at a
  // valid RSA key, so its signing method is what is refused, and it is the one row with a problem
  // kind.
  const Case cases[] = {
      {method("RawHeader", "HS256", ""), R"(auth method "bad": KeyRef not configured)", nullptr},
      {method("Bearer", "HS256", "env:VELQUOR_AUTH_TEST_UNSET"),
       R"(auth method "bad": failed to load key for KeyRef "env:VELQUOR_AUTH_TEST_UNSET": env var )"
       R"("VELQUOR_AUTH_TEST_UNSET" is not set or empty)",
       nullptr},
      {method("Bearer", "RS256", kHmacRef),
       R"(auth method "bad": failed to load key for KeyRef "env:VELQUOR_AUTH_TEST_HMAC": no PEM block found)",
       nullptr},
      {method("Bearer", "PS256", kRsaRef),
       R"(auth method "bad": failed to load key for KeyRef "env:VELQUOR_AUTH_TEST_RSA": )"
       R"(auths: unsupported SigningMethod: "PS256")",
       &config::ErrUnsupportedSigningMethod},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto problem = auth.Load(setupWith({{"m", bearer}, {"bad", c.method}}));
    ASSERT_FALSE(problem.ok());
    EXPECT_EQ(problem.error().message, c.message);
    EXPECT_EQ(problem.error().kind, c.kind);

    // No Load in this loop succeeds, so the key that verifies this token must still be the one
    // loaded before it.
    auto result = auth.Authenticate(bearer, requestWith({{"Authorization", "Bearer " + hs256({{"sub", "u1"}})}}));
    EXPECT_TRUE(result.ok()) << result.error().message;
    EXPECT_TRUE(result->Authenticated);
  }
}

// One material per KeyRef: the method loaded last decides its kind, and the other method
// can no longer verify anything.
TEST_F(AuthTest, MethodsSharingAKeyRefShareOneMaterial) {
  auto hmac = method("Bearer", "HS256", kRsaRef);  // the PEM text is the HMAC secret
  auto rs = method("Bearer", "RS256", kRsaRef);
  Auth auth;
  // Load reports no error here, although the two methods read the same variable as different kinds
  // of key. The conflict shows up in Authenticate.
  ASSERT_TRUE(auth.Load(setupWith({{"hmac", hmac}, {"rs", rs}})).ok());

  const json claims = {{"sub", "u1"}};
  // Each token is signed correctly for its own method, so a failure can come only from the kind of
  // material stored under the reference.
  auto viaHmac = auth.Authenticate(
      hmac, requestWith({{"Authorization",
                          "Bearer " + tokens::mint({"HS256", tokens::publicPEM(rsa), nullptr}, claims, nullptr)}}));
  auto viaRsa = auth.Authenticate(
      rs, requestWith({{"Authorization", "Bearer " + tokens::mint({"RS256", "", rsa}, claims, nullptr)}}));

  // Two bools that differ mean one success and one failure. Which method wins is left open, so the
  // checks below work for either result.
  ASSERT_NE(viaHmac.ok(), viaRsa.ok()) << "exactly one method must fail";
  const auto& failed = !viaHmac.ok() ? viaHmac : viaRsa;
  const auto& passed = !viaHmac.ok() ? viaRsa : viaHmac;
  // The loser fails as misconfigured, not with a bad signature. If HMAC lost, the reference holds
  // an RSA key and the message asks for Bytes; if RS256 lost, it is the other way round.
  EXPECT_TRUE(failed.error().Is(ErrValidatorMisconfigured));
  EXPECT_EQ(failed.error().message, !viaHmac.ok()
                                       ? "bearer-token: auths: validator misconfigured: HS256 requires KeyMaterial.Bytes"
                                       : "bearer-token: auths: validator misconfigured: RS256 requires "
                                         "KeyMaterial.RSAPublic");
  EXPECT_TRUE(passed->Authenticated);
}

// Three readers make 300 calls each while this thread loads the same setup 50 times. The key stays
// the same throughout, so a failed call means a reload disturbed a reader.
TEST_F(AuthTest, ReloadWhileAuthenticating) {
  auto bearer = method("Bearer", "HS256", kHmacRef);
  const auto cfg = setupWith({{"m", bearer}});
  Auth auth;
  ASSERT_TRUE(auth.Load(cfg).ok());
  const auto request = requestWith({{"Authorization", "Bearer " + hs256({{"sub", "u1"}})}});

  // Atomic because the three readers share it. They just count, and the assertion on the total is
  // left to this thread.
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      for (int i = 0; i < 300; ++i)
        if (auto r = auth.Authenticate(bearer, request); !r || !r->Authenticated) ++failures;
    });
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(auth.Load(cfg).ok());
  // Joining first makes the count final. It also keeps auth, bearer and request alive while the
  // threads use them by reference, and a std::thread destroyed unjoined would end the process.
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace velquor::auth
