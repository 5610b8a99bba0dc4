/*
 * Authenticates requests by taking a token from a header and verifying it with keys prepared when
 * the configuration was loaded. Auth::Load gathers static keys and identity provider sources into
 * an immutable resolver and publishes its pointer atomically. Auth::Authenticate reads that
 * pointer once, builds the validator for the method's mode and lets it cut out the token, after
 * which the shared verify step picks a provider's key set or a static key. Load has to succeed
 * once before Authenticate can do anything but fail.
 */
#include "auth/auth.h"
#include "auth/jwks.h"
#include "auth/key_source.h"
#include "auth/refusal.h"
#include "base/text.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "config/format.h"

namespace velquor::auth {
namespace {

constexpr std::string_view kAuthorization = "Authorization";

}  // namespace

// The size check comes first, so index 6 is in range when it is tested for the space. Only ASCII
// letters are folded, so "BEARER abc" yields "abc", while "Bearerabc" yields nullopt. "Bearer "
// with nothing after it yields an empty view, not nullopt, and callers rely on that difference to
// tell a missing token from a wrong scheme.
std::optional<std::string_view> CutBearer(std::string_view value) {
  constexpr std::string_view kScheme = "bearer";
  if (value.size() < kScheme.size() + 1 || value[kScheme.size()] != ' ') return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return std::nullopt;
  }
  return base::trimUnicodeSpace(value.substr(kScheme.size() + 1));
}

// Extracts without verifying anything. A wrong scheme and an absent header both end as an empty
// string here, unlike in BearerTokenValidator, which refuses the wrong scheme.
std::string GetCredentialValue(const config::AuthMethod& method, const http::Request& request) {
  if (method.Mode == "Bearer") return std::string(CutBearer(request.header.get(kAuthorization)).value_or(""));
  if (method.Mode == "RawHeader") return std::string(request.header.get(method.HeaderName));
  return {};
}

namespace {

// How long loading a configuration waits for a new key source's first fetch: discovery and
// the key set, each bounded by the fetch timeout.
constexpr auto kFirstFetchWait = std::chrono::seconds(12);

// The method's Issuer, or the issuer an "oidc:" reference names when it has none.
std::string_view issuerOf(const config::AuthMethod& method) {
  // 5 is the length of "oidc:", so the view starts at the issuer itself. An explicit Issuer takes
  // precedence over the one in the reference.
  if (method.Issuer.empty() && method.KeyRef.starts_with("oidc:")) return std::string_view(method.KeyRef).substr(5);
  return method.Issuer;
}

bool namesKeySource(std::string_view keyRef) { return keyRef.starts_with("jwks:") || keyRef.starts_with("oidc:"); }

}  // namespace

// Apart from the flags and the resolver pointer, the members are views or references into
// `method`, so a temporary AuthMethod must not be passed. An absent CACertFile and an empty one
// both become an empty view, which is also what KeySourceFor passes to FindSource.
TokenSettings::TokenSettings(const config::AuthMethod& method, const KeyResolver* resolver)
    : KeyRef(method.KeyRef),
      CACertFile(method.CACertFile ? std::string_view(*method.CACertFile) : std::string_view()),
      Resolver(resolver),
      SigningMethod(method.SigningMethod),
      Issuer(issuerOf(method)),
      Audience(method.Audience),
      IdClaimName(method.IdClaimName),
      RefuseOnMissing(method.RefuseOnMissing),
      RefuseOnExpired(method.RefuseOnExpired) {}

// The clock is read once, so the quick pass and the full verification judge expiry at the same
// instant.
Result<TokenFacts> TokenSettings::verify(std::string_view token) const {
  const auto now = std::chrono::system_clock::now();
  // Once a source is found its answer is final, and a refusal does not fall back to a static key.
  // Only a reference for which the resolver has no source continues below.
  if (Resolver != nullptr && namesKeySource(KeyRef)) {
    if (const KeySource* source = Resolver->FindSource(KeyRef, CACertFile))
      return verifyFromSource(token, *source, now);
  }
  // The common case in one pass; anything else takes the full verification, which says why.
  if (Resolver != nullptr) {
    const ResolvedKey* key = Resolver->Find(KeyRef);
    auto alg = SigningMethod.JwtName();
    // A success here is returned without a second opinion, so this pass must be given the same
    // expiry, issuer and audience checks as verifyJWS below. A failure is discarded and the token
    // is verified again, which makes refused tokens cost more than accepted ones.
    if (key != nullptr && key->raw && alg && checkKeyFits(SigningMethod, key->material)) {
      if (auto facts = verifyTokenFacts(token, *alg, *key->raw, ClaimChecks{RefuseOnExpired, Issuer, Audience, now},
                                        IdClaimName))
        return std::move(*facts);
    }
  }
  auto claims = verifyJWS(token, SigningMethod, Resolver, RefuseOnExpired, KeyRef, Issuer, Audience, now);
  if (!claims) return base::failWith(std::move(claims.error()));
  return factsOf(*claims);
}

// An empty claims object leaves hasClaims false, and Authenticate then reports the request as not
// authenticated even though the signature verified. The claim stays unset when no name is
// configured or the token lacks it.
TokenFacts TokenSettings::factsOf(const nlohmann::json& claims) const {
  TokenFacts facts;
  facts.hasClaims = claims.is_object() && !claims.empty();
  if (!IdClaimName.empty() && claims.is_object())
    if (auto it = claims.find(IdClaimName); it != claims.end()) appendClaimText(facts.claim.emplace(), *it);
  return facts;
}

Result<TokenFacts> TokenSettings::verifyFromSource(std::string_view token, const KeySource& source,
                                                   std::chrono::system_clock::time_point now) const {
  const KeySet* keys = source.keys();
  if (keys == nullptr) return base::failWith(config::Finding::Wrap(ErrKeysUnavailable, ": " + config::quote(KeyRef)));
  auto alg = SigningMethod.JwtName();
  if (!alg) return base::failWith(std::move(alg.error()));
  // There are three outcomes: nullopt for a header that cannot be read, an empty string when there
  // is no kid, and the kid itself. A kid that is present but empty is handled like an absent one.
  const auto kid = tokenKeyId(token);
  if (!kid)
    return base::failWith(config::Finding::Wrap(ErrTokenInvalid, ": token is malformed: header is not a JSON object "
                                                                 "with a string kid"));
  const ClaimChecks checks{RefuseOnExpired, Issuer, Audience, now};
  // Tries the quick check first and repeats the work with the full one only to obtain the reason
  // for a refusal or the facts the quick one could not give.
  auto verifyWith = [&](const Jwk& key) -> Result<TokenFacts> {
    if (auto facts = verifyTokenFacts(token, *alg, key.key, checks, IdClaimName)) return std::move(*facts);
    auto claims = verifyJWSWithKey(token, *alg, key.key, RefuseOnExpired, Issuer, Audience, now);
    if (!claims) return base::failWith(std::move(claims.error()));
    return factsOf(*claims);
  };
  if (!kid->empty()) {
    // The algorithm comes from the method's SigningMethod, not from the token, so a kid alone
    // cannot select a key of another type.
    if (const Jwk* key = keys->find(*kid, *alg)) return verifyWith(*key);
    // A kid the set lacks may be a new key: fetch again. One the set has for another
    // algorithm is not.
    if (!keys->hasKid(*kid)) source.keyIdMissed();
    // A kid is the token's own text: quoted, and cut short.
    constexpr std::size_t kShownKid = 64;
    // The cut happens before quoting: a kid of 70 bytes shows its first 64 followed by "...".
    return base::failWith(config::Finding::Wrap(
        ErrUnknownKeyId, ": kid " + config::quote(std::string_view(*kid).substr(0, kShownKid)) +
                             (kid->size() > kShownKid ? "..." : "")));
  }
  // No kid: the first few keys that verify the method's algorithm, in the set's order.
  Result<TokenFacts> last =
      base::failWith(config::Finding::Wrap(ErrUnknownKeyId, ": the token has no kid and no key fits " + *alg));
  // Counts only keys of the right algorithm. With a limit of 3, the fourth such key finds `tried`
  // at 3 and ends the loop, and the last bad-signature refusal is returned.
  std::size_t tried = 0;
  for (const Jwk& key : keys->keys) {
    if (key.algorithm != *alg) continue;
    if (tried++ == kMaxKeysTriedWithoutKid) break;
    last = verifyWith(key);
    // Only a signature that fails says the key was the wrong one; other refusals are the token's.
    if (last || refusalOf(last.error()) != Refusal::bad_signature) return last;
  }
  return last;
}

// When a token is optional, the result is empty facts rather than an error, which Authenticate
// turns into credentials with Authenticated false.
Result<TokenFacts> TokenSettings::missing() const {
  if (RefuseOnMissing) return base::failWith(config::Finding::Of(ErrAuthValueMissing));
  return TokenFacts{};
}

// An absent header and a blank token both count as missing and follow RefuseOnMissing. A value
// with another scheme is refused as invalid even when tokens are optional.
Result<TokenFacts> BearerTokenValidator::Validate(const http::Request& request) const {
  std::string_view value = request.header.get(kAuthorization);
  std::string_view token;
  if (!value.empty()) {
    auto cut = CutBearer(value);
    if (!cut) return base::failWith(config::Finding::Wrap(ErrTokenInvalid, ": missing 'Bearer ' prefix"));
    token = *cut;
  }
  if (token.empty()) return missing();
  auto claims = verify(token);
  if (!claims.ok()) claims.error().message.insert(0, "bearer-token: ");
  return claims;
}

// A value of nothing but white space counts as missing, since the test comes after trimming.
Result<TokenFacts> RawHeaderValidator::Validate(const http::Request& request) const {
  if (HeaderName.empty())
    return base::failWith(config::Finding::Wrap(ErrValidatorMisconfigured, ": HeaderName not configured"));
  std::string_view token = base::trimUnicodeSpace(request.header.get(HeaderName));
  if (token.empty()) return missing();
  auto claims = verify(token);
  if (!claims.ok()) claims.error().message.insert(0, "raw-header(" + std::string(HeaderName) + "): ");
  return claims;
}

// Works in two phases: first every method is checked and its key or source collected, then new
// sources are awaited. The resolver is stored only at the end, so any early return leaves the
// current one in use.
base::StatusOf<config::Finding> Auth::Load(const config::GlobalSetup& cfg) {
  std::map<std::string, KeyMaterial, std::less<>> keys;
  std::vector<StaticKeyResolver::SourceEntry> sources;
  // The pointers refer to entries of `cfg`, which stays alive for the whole call. There is one
  // entry per method, so a source shared by several methods appears several times.
  struct NewSource {
    const std::string* name;
    const config::AuthMethod* method;
    std::shared_ptr<KeySource> source;
  };
  std::vector<NewSource> fresh;
  KeySources& registry = KeySources::process();
  auto cannotLoad = [](const std::string& name, const config::AuthMethod& method, std::string why,
                       const config::ProblemKind* kind = nullptr) {
    return base::failWith(config::Finding("auth method " + config::quote(name) + ": failed to load key for KeyRef " +
                                              config::quote(method.KeyRef) + ": " + why,
                                          kind));
  };
  for (const auto& [name, method] : cfg.AuthMethods) {
    // Methods of other modes are passed over without an error here; Authenticate refuses them when
    // a request uses them.
    if (method.Mode != "Bearer" && method.Mode != "RawHeader") continue;
    if (method.KeyRef.empty())
      return base::failWith(config::Finding("auth method " + config::quote(name) + ": KeyRef not configured"));
    if (auto site = KeySourceSite::of(method)) {
      if (!jwksCanSupply(method.SigningMethod))
        return cannotLoad(name, method, "keys from an identity provider need SigningMethod RS256, ES256 or EdDSA");
      if (auto problem = config::keySourceUrlProblem(site->ref.url); !problem.empty())
        return cannotLoad(name, method, problem);
      bool isNew = false;
      auto source = registry.acquire(*site, isNew);
      // Every method naming a source this configuration brings is checked against its keys.
      if (isNew || std::any_of(fresh.begin(), fresh.end(), [&](const NewSource& f) { return f.source == source; }))
        fresh.push_back({&name, &method, source});
      // `source` is moved from here, so it must come after the comparison and the copy into
      // `fresh` above.
      sources.push_back({method.KeyRef, site->caFile, std::move(source)});
      continue;
    }
    auto loaded = loadKeyMaterial(method.SigningMethod, method.KeyRef);
    if (!loaded.ok()) return cannotLoad(name, method, loaded.error().message, loaded.error().kind);
    keys.insert_or_assign(method.KeyRef, std::move(*loaded));
  }
  // A configuration that brings new sources waits for their keys, all together, and is
  // refused without them; at start-up there is nothing to keep, so the gateway starts and
  // those routes answer 503 until the keys come.
  if (registry.awaitNewSources() && !fresh.empty()) {
    // One deadline covers all sources together: if the first takes 5 s, the next has 7 s left. A
    // spent deadline becomes a wait of 0, not a negative one.
    const auto deadline = std::chrono::steady_clock::now() + kFirstFetchWait;
    for (const auto& f : fresh) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (!f.source->awaitFirstFetch(std::max(left, std::chrono::milliseconds(0)))) {
        auto error = f.source->stats().lastError;
        return cannotLoad(*f.name, *f.method, error.empty() ? "no keys fetched in time" : error);
      }
      // Checked per method, because a shared source may hold RS256 keys while one of its methods
      // needs ES256.
      if (f.source->keys()->countFor(f.method->SigningMethod) == 0)
        return cannotLoad(*f.name, *f.method, "the key set holds no key for " + f.method->SigningMethod);
    }
  }
  auto resolver = std::make_unique<const StaticKeyResolver>(std::move(keys), std::move(sources));
  // Taken only after the waiting is over, so a slow provider does not hold the lock. The release
  // store pairs with the acquire loads in Authenticate and KeySourceFor, which therefore see a
  // fully built resolver.
  std::lock_guard lock(loadMutex_);
  keyResolver_.store(resolver.get(), std::memory_order_release);
  loaded_.push_back(std::move(resolver));
  return {};
}

// Also returns nullptr before the first successful Load and for methods whose KeyRef is neither
// "jwks:" nor "oidc:".
const KeySource* Auth::KeySourceFor(const config::AuthMethod& method) const {
  const KeyResolver* resolver = keyResolver_.load(std::memory_order_acquire);
  if (resolver == nullptr || !namesKeySource(method.KeyRef)) return nullptr;
  return resolver->FindSource(method.KeyRef, method.CACertFile ? std::string_view(*method.CACertFile) : "");
}

// The resolver is loaded once and handed to the validator, so a Load running meanwhile cannot
// change keys halfway through a request.
Result<Credentials> Auth::Authenticate(const config::AuthMethod& method, const http::Request& request) const {
  const KeyResolver* resolver = keyResolver_.load(std::memory_order_acquire);
  if (!resolver) return base::failWith(config::Finding::Of(ErrLoadBeforeAuthenticate));

  Credentials credentials;
  auto facts = [&]() -> Result<TokenFacts> {
    if (method.Mode == "Bearer") return BearerTokenValidator(method, resolver).Validate(request);
    if (method.Mode == "RawHeader") {
      // Set before validation, but a refused request returns only the error, so the name reaches
      // the caller only on success.
      credentials.HeaderName = method.HeaderName;
      return RawHeaderValidator(method, resolver).Validate(request);
    }
    if (method.Mode == "JWE")
      return base::failWith(config::Finding("auth: mode " + config::quote(method.Mode) + " not supported yet"));
    return base::failWith(config::Finding("auth: unknown auth mode " + config::quote(method.Mode)));
  }();
  if (!facts) return base::failWith(std::move(facts.error()));
  credentials.Authenticated = facts->hasClaims;
  credentials.IdClaim = std::move(facts->claim);
  return credentials;
}

}  // namespace velquor::auth
