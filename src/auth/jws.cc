/*
 * Verifies compact JSON Web Signatures against one expected algorithm and key, then checks their
 * time, issuer and audience claims. A token is split at its two dots, its header must name the
 * expected algorithm, the signature is checked over the first two segments exactly as received,
 * and only then is the payload decoded. One path builds the full JSON claims and gives a reason
 * for each refusal; the other scans for a few members and returns nothing when it cannot answer.
 * Both share the base64url, signature and number-printing helpers. HMAC contexts and scan buffers
 * live per thread, so they need no locks.
 */
#include "auth/jws.h"

#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/params.h>

#include <array>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <memory>
#include <variant>
#include <vector>

#include "auth/member_scan.h"
#include "config/format.h"

namespace velquor::auth {
namespace {

using json = nlohmann::json;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverse of kAlphabet, built at compile time: 'A' gives 0, '_' gives 63, and a byte outside the
// alphabet, such as '=' or '+', gives -1. With 256 entries, an unsigned char index cannot run past
// the end. The loop stops at 64 so that the string's terminating NUL stays invalid.
constexpr std::array<std::int8_t, 256> kDecode = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}();

// Size of r and of s in an ES256 signature: each is a fixed-width, big-endian 32-byte number,
// zero-padded on the left.
constexpr std::size_t kES256PartSize = 32;
constexpr std::size_t kEd25519SignatureSize = 64;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

const unsigned char* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Builds the error of the full path. `expired` is set for a passed "exp" alone, and
// verifyJWSWithKey uses it to choose between ErrTokenExpired and ErrTokenInvalid.
base::Failure<JwsRefusal> refuse(std::string text, bool expired = false) {
  return base::failWith(JwsRefusal{std::move(text), expired});
}

// HMAC contexts kept per thread, one per digest and secret it has verified with: fetching
// the algorithm and keying a context cost several times the MAC of a token. A kept context
// is re-initialised with its own key for each token. Entries are matched by the secret's
// bytes, not its address, so a reloaded key never meets a stale context.
class HmacContexts {
 public:
  // Runs when the owning thread ends, since computeHmac keeps the object thread_local.
  ~HmacContexts() {
    for (auto& entry : entries_) drop(entry);
  }
  // A context keyed with `secret`, ready for its first update; nullptr when OpenSSL fails.
  EVP_MAC_CTX* ready(const EVP_MD* md, std::string_view secret) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      Entry& entry = entries_[i];
      // Comparing digest pointers is enough because EVP_sha256() and its siblings return the same
      // static object on each call.
      if (entry.md != md || entry.secret != secret) continue;
      // A null key with no parameters restarts the MAC with the key and digest already in the
      // context, which also discards the state left by the previous token.
      if (EVP_MAC_init(entry.ctx, nullptr, 0, nullptr) != 1) return nullptr;
      // After the swap `entry` refers to the former front element, so the result has to be read
      // from entries_[0].
      if (i != 0) std::swap(entries_[0], entry);  // the most recent first
      return entries_[0].ctx;
    }
    static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (hmac == nullptr) return nullptr;
    Entry entry{md, std::string(secret), EVP_MAC_CTX_new(hmac)};
    // The parameters are read during EVP_MAC_init, so a local array will do. The length 0 tells
    // OpenSSL to measure the digest name itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(EVP_MD_get0_name(md)), 0), OSSL_PARAM_END};
    if (entry.ctx == nullptr || EVP_MAC_init(entry.ctx, bytesOf(secret), secret.size(), params) != 1) {
      drop(entry);
      return nullptr;
    }
    // Makes room before inserting, so a ninth pair of digest and secret evicts the last one. A hit
    // swaps two entries rather than shifting the rest, so the last entry is not necessarily the
    // least recently used.
    if (entries_.size() == kMaxEntries) {
      drop(entries_.back());
      entries_.pop_back();
    }
    entries_.insert(entries_.begin(), std::move(entry));
    return entries_[0].ctx;
  }

 private:
  static constexpr std::size_t kMaxEntries = 8;
  // Has no destructor of its own: the context is a plain owning pointer, which lets entries be
  // swapped and moved cheaply, but an entry must go through drop() before it is removed or
  // abandoned.
  struct Entry {
    const EVP_MD* md;
    std::string secret;
    EVP_MAC_CTX* ctx;
  };
  static void drop(Entry& entry) {
    EVP_MAC_CTX_free(entry.ctx);
    entry.ctx = nullptr;
    // OPENSSL_cleanse is used because an ordinary memset of memory about to be freed may be
    // optimised away.
    OPENSSL_cleanse(entry.secret.data(), entry.secret.size());
  }
  std::vector<Entry> entries_;
};

// The MAC of `input` under `secret`, into `mac`; false when OpenSSL fails.
bool computeHmac(const EVP_MD* md, std::string_view secret, std::string_view input, unsigned char* mac,
                 std::size_t& macLen) {
  // One cache per thread: a context holds the running state of a single MAC and cannot be shared
  // between concurrent verifications. `mac` must have room for EVP_MAX_MD_SIZE bytes, and macLen
  // receives the length really written, for example 32 for HS256.
  thread_local HmacContexts contexts;
  EVP_MAC_CTX* ctx = contexts.ready(md, secret);
  return ctx != nullptr && EVP_MAC_update(ctx, bytesOf(input), input.size()) == 1 &&
         EVP_MAC_final(ctx, mac, &macLen, EVP_MAX_MD_SIZE) == 1;
}

// A null result also serves as the test for "not an HMAC method" in verifySignature, which then
// goes on to the public-key methods.
const EVP_MD* hmacDigest(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

// Verifies in one shot, which Ed25519 requires; for that key type `md` must be null because the
// scheme does its own hashing. OpenSSL reports a bad signature as 0 and other failures as 0 or a
// negative value, so only a result of exactly 1 counts as success.
bool digestVerify(EVP_PKEY* key, const EVP_MD* md, std::string_view input, const unsigned char* sig,
                  std::size_t sigLen) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx.get(), sig, sigLen, bytesOf(input), input.size()) == 1;
  // A refused signature queues errors; leave none behind on the request thread.
  if (!ok) ERR_clear_error();
  return ok;
}

// A JWS ES256 signature is r||s; OpenSSL verifies the DER ECDSA-Sig-Value. Each INTEGER is
// at most 33 bytes, so every length fits the short form.
std::size_t ecdsaDER(std::string_view rs, unsigned char* out) {
  // Writes one INTEGER and returns its full size with tag and length. Leading zeros go because DER
  // wants the shortest form, but one byte stays so that zero becomes 02 01 00. A 32-byte value
  // starting with 0x80 gets a zero in front: length 33, 35 bytes written.
  auto integer = [](std::string_view n, unsigned char* p) {
    while (n.size() > 1 && n.front() == '\0') n.remove_prefix(1);
    bool pad = (static_cast<unsigned char>(n.front()) & 0x80) != 0;  // keep it non-negative
    std::size_t len = n.size() + (pad ? 1 : 0);
    *p++ = 0x02;
    *p++ = static_cast<unsigned char>(len);
    if (pad) *p++ = 0;
    std::memcpy(p, n.data(), n.size());
    return len + 2;
  };
  // The integers are written from out + 2, leaving space for the SEQUENCE tag and length, which
  // are known only afterwards. Two padded 32-byte values give len = 35 + 35 = 70 and a result of
  // 72, exactly the size of the caller's buffer. `rs` must be 64 bytes, which the caller checks
  // first.
  std::size_t len = integer(rs.substr(0, kES256PartSize), out + 2);
  len += integer(rs.substr(kES256PartSize), out + 2 + len);
  out[0] = 0x30;
  out[1] = static_cast<unsigned char>(len);
  return len + 2;
}

// The group name may be the OpenSSL short name "prime256v1" or the NIST name "P-256", so both
// lookups are tried. An unknown name ends as NID_undef and is refused.
bool isP256(EVP_PKEY* key) {
  char name[80];
  std::size_t len = 0;
  if (EVP_PKEY_get_group_name(key, name, sizeof name, &len) != 1) {
    ERR_clear_error();
    return false;
  }
  int nid = OBJ_sn2nid(name);
  if (nid == NID_undef) nid = EC_curve_nist2nid(name);
  return nid == NID_X9_62_prime256v1;
}

// Whether the signature over `input` verifies with `key` under `alg`, and why not.
base::Status verifySignature(std::string_view alg, const RawKey& key, std::string_view input,
                                           std::string_view sig) {
  auto wrongKey = [&] { return base::fail("key of the wrong type for " + std::string(alg)); };
  auto invalid = [] { return base::fail("signature is invalid"); };

  // Each branch demands the variant alternative that belongs to `alg`, so a public key can never
  // be used as an HMAC secret. The algorithm comes from the caller, not from the token.
  if (const EVP_MD* md = hmacDigest(alg)) {
    const auto* secret = std::get_if<HMACSecret>(&key);
    if (secret == nullptr) return wrongKey();
    // An empty secret would let anyone sign.
    if (secret->bytes.empty() || secret->bytes.size() > INT_MAX) return base::fail("HMAC secret is empty or too long");
    unsigned char mac[EVP_MAX_MD_SIZE];
    std::size_t macLen = 0;
    if (!computeHmac(md, secret->bytes, input, mac, macLen)) {
      ERR_clear_error();
      return base::fail("HMAC computation failed");
    }
    // The length is compared first, so CRYPTO_memcmp never reads past the end of `sig`. It takes
    // the same time wherever the first difference lies, so timing does not reveal how many bytes
    // of a guessed MAC were right.
    if (sig.size() != macLen || CRYPTO_memcmp(mac, sig.data(), macLen) != 0) return invalid();
    return {};
  }
  if (alg == "RS256") {
    const auto* rsa = std::get_if<RSAPublicKey>(&key);
    if (rsa == nullptr || !rsa->key || EVP_PKEY_get_base_id(rsa->key.get()) != EVP_PKEY_RSA) return wrongKey();
    // An RSA (not RSA-PSS) key verifies with PKCS#1 v1.5 padding by default.
    if (!digestVerify(rsa->key.get(), EVP_sha256(), input, bytesOf(sig), sig.size())) return invalid();
    return {};
  }
  if (alg == "ES256") {
    const auto* ec = std::get_if<ECPublicKey>(&key);
    if (ec == nullptr || !ec->key || EVP_PKEY_get_base_id(ec->key.get()) != EVP_PKEY_EC) return wrongKey();
    if (!isP256(ec->key.get())) return base::fail("ES256 requires a P-256 key");
    // The size must be settled before ecdsaDER, which splits the signature at byte 32 and writes
    // into a buffer sized for two such halves.
    if (sig.size() != 2 * kES256PartSize) return base::fail("ES256 signature must be 64 bytes (r||s)");
    // SEQUENCE header of 2, then twice a 2-byte INTEGER header, 32 value bytes and one sign byte:
    // 2 + 2 * 35 = 72.
    unsigned char der[2 + 2 * (2 + kES256PartSize + 1)];
    std::size_t derLen = ecdsaDER(sig, der);
    if (!digestVerify(ec->key.get(), EVP_sha256(), input, der, derLen)) return invalid();
    return {};
  }
  if (alg == "EdDSA") {
    const auto* ed = std::get_if<Ed25519PublicKey>(&key);
    if (ed == nullptr || ed->bytes.size() != kEd25519PublicKeySize) return wrongKey();
    if (sig.size() != kEd25519SignatureSize) return invalid();
    std::unique_ptr<EVP_PKEY, PKeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytesOf(ed->bytes), ed->bytes.size()));
    if (!pkey) {
      ERR_clear_error();
      return base::fail("invalid Ed25519 public key");
    }
    if (!digestVerify(pkey.get(), nullptr, input, bytesOf(sig), sig.size())) return invalid();
    return {};
  }
  return base::fail("unsupported alg " + config::quote(alg));
}

// The checks' "now" in nanoseconds since the epoch, as `nanos` gives claim times.
long double nowNanos(const ClaimChecks& checks) {
  return static_cast<long double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(checks.now.time_since_epoch()).count());
}

// Seconds since the epoch as nanoseconds; a long double keeps nanosecond resolution for
// present-day times, and huge values compare without overflowing.
long double nanos(double seconds) { return static_cast<long double>(seconds) * 1e9L; }

base::StatusOf<JwsRefusal> checkClaims(const json& claims, const ClaimChecks& checks) {
  const long double now = nowNanos(checks);
  if (auto exp = claims.find("exp"); exp != claims.end()) {
    if (!exp->is_number()) return refuse("\"exp\" claim must be a number");
    // A token whose "exp" equals now is already expired, while one whose "nbf" equals now is
    // already valid.
    if (!(now < nanos(exp->get<double>()))) return refuse("token is expired", true);
  }
  if (auto nbf = claims.find("nbf"); nbf != claims.end()) {
    if (!nbf->is_number()) return refuse("\"nbf\" claim must be a number");
    if (nanos(nbf->get<double>()) > now) return refuse("token is not valid yet");
  }
  if (auto checked = validateIssuerAudience(claims, checks.issuer, checks.audience); !checked)
    return refuse(checked.error().message);
  return {};
}

// Claims nest no deeper than this, so that turning them into text cannot recurse without limit.
constexpr int kMaxClaimDepth = 32;

// A claim number with the exponent threshold of "%g": exponent form below 1e-4 and from 1e6.
void appendNumber(std::string& out, double value) { config::AppendShortestNumber(out, value, -4, 6, 2); }

}  // namespace

// Appends to `out` without clearing it, which lets the recursion build nested text in one string.
// Strings are written bare, without quotes or escapes, so the output is for reading and comparing,
// not for parsing back. For example {"b":1,"a":[true,null]} becomes map[a:[true <nil>] b:1].
// Recursion goes as deep as the value nests, so callers must bound that; parsed payloads are held
// to kMaxClaimDepth.
void appendClaimText(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::string:
      out += value.get_ref<const std::string&>();
      break;
    case json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case json::value_t::null:
      out += "<nil>";
      break;
    // Integers pass through double as well, so those beyond 2^53 can lose their last digits:
    // 9007199254740993 is handled as 9007199254740992.
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      // Claims are numbers in the float64 sense: 12345678 prints as 1.2345678e+07.
      appendNumber(out, value.get<double>());
      break;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ' ';
        first = false;
        appendClaimText(out, element);
      }
      out += ']';
      break;
    }
    case json::value_t::object: {
      out += "map[";
      bool first = true;
      for (const auto& [key, member] : value.items()) {  // object keys are kept sorted
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        appendClaimText(out, member);
      }
      out += ']';
      break;
    }
    default:  // binary and discarded values never come out of parsing text
      break;
  }
}

namespace {

using Kind = ScannedMember::Kind;

// Makes `m` wait for the member `name`, keeping its buffers.
void expect(ScannedMember& m, std::string_view name) {
  // The old result has to be wiped because the slots are reused from token to token; `absent` then
  // means the member was not met in this scan.
  m.name = name;
  m.kind = Kind::absent;
  m.text.clear();
  m.strings.clear();
}

}  // namespace

// Short path that avoids building a JSON tree. nullopt carries no reason and does not by itself
// mean a bad token: a valid one whose requested claim is an array or object gives it too. A caller
// that needs the reason or that text has to use the full path.
std::optional<TokenFacts> verifyTokenFacts(std::string_view token, std::string_view alg, const RawKey& key,
                                           const ClaimChecks& checks, std::string_view claimName) {
  const std::size_t dot1 = token.find('.');
  // npos is passed on as it is, since npos + 1 wraps to 0 and would restart the search at the
  // beginning. A third dot is refused just below, so exactly three segments remain.
  const std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) return std::nullopt;
  // Kept per thread: the decoded parts of one token at a time.
  thread_local std::string buf;
  thread_local std::vector<ScannedMember> members;
  bool hasMembers = false;

  members.resize(2);
  expect(members[0], "alg");
  expect(members[1], "crit");
  if (!base64URLDecode(token.substr(0, dot1), buf) || !scanMembers(buf, members, kMaxClaimDepth, hasMembers))
    return std::nullopt;
  // "crit" of whatever kind refuses the token, since no critical extension is implemented here.
  if (members[0].kind != Kind::string || members[0].text != alg || members[1].kind != Kind::absent)
    return std::nullopt;

  if (!base64URLDecode(token.substr(dot2 + 1), buf)) return std::nullopt;
  // The signed input is the text of the first two segments with the dot between them, not their
  // decoded bytes. This must pass before the payload is scanned.
  if (!verifySignature(alg, key, token.substr(0, dot2), buf)) return std::nullopt;

  // Slots of the claims that are checked; the expect() calls below must use the same positions.
  enum { kExp, kNbf, kIss, kAud, kCount };
  members.resize(kCount);
  expect(members[kExp], "exp");
  expect(members[kNbf], "nbf");
  expect(members[kIss], "iss");
  expect(members[kAud], "aud");
  std::size_t claimAt = kCount;
  // A requested claim that is one of the four reuses its slot, so asking for "iss" reads
  // members[kIss]. Another name gets a fifth slot, whose index is kCount. With no name, claimAt
  // stays at kCount, equal to members.size(), and the claim is skipped at the end.
  if (!claimName.empty()) {
    for (std::size_t i = 0; i < kCount; ++i)
      if (members[i].name == claimName) claimAt = i;
    if (claimAt == kCount) expect(members.emplace_back(), claimName);
  }
  const std::string_view payload = token.substr(dot1 + 1, dot2 - dot1 - 1);
  if (!base64URLDecode(payload, buf) || !scanMembers(buf, members, kMaxClaimDepth, hasMembers)) return std::nullopt;

  // `enabled` governs the time claims alone here; issuer and audience are checked whenever the
  // caller names them, as verifyJWSWithKey also does.
  if (checks.enabled) {
    const long double now = nowNanos(checks);
    const auto& exp = members[kExp];
    if (exp.kind != Kind::absent && (exp.kind != Kind::number || !(now < nanos(exp.number)))) return std::nullopt;
    const auto& nbf = members[kNbf];
    if (nbf.kind != Kind::absent && (nbf.kind != Kind::number || nanos(nbf.number) > now)) return std::nullopt;
  }
  if (!checks.issuer.empty() && (members[kIss].kind != Kind::string || members[kIss].text != checks.issuer))
    return std::nullopt;
  // "aud" may be one string or an array of strings, and in an array one match is enough. An absent
  // claim matches nothing.
  if (!checks.audience.empty()) {
    const auto& aud = members[kAud];
    const bool holds = (aud.kind == Kind::string && aud.text == checks.audience) ||
                       (aud.kind == Kind::strings && std::find(aud.strings.begin(), aud.strings.end(),
                                                               checks.audience) != aud.strings.end());
    if (!holds) return std::nullopt;
  }

  TokenFacts facts;
  facts.hasClaims = hasMembers;
  if (claimAt < members.size()) {
    const auto& claim = members[claimAt];
    // The texts must stay the same as those of appendClaimText, so that a claim reads alike
    // whichever path produced it. An absent claim leaves facts.claim unset, which differs from an
    // empty string. The text is copied because the next call on this thread reuses the slot.
    switch (claim.kind) {
      case Kind::absent:
        break;
      case Kind::string:
        facts.claim = claim.text;
        break;
      case Kind::number:
        appendNumber(facts.claim.emplace(), claim.number);
        break;
      case Kind::boolean:
        facts.claim = claim.flag ? "true" : "false";
        break;
      case Kind::null:
        facts.claim = "<nil>";
        break;
      case Kind::strings:
      case Kind::other:
        return std::nullopt;  // printed from the whole claims
    }
  }
  return facts;
}

// Emits no '=' padding. Bits move through `acc`, and those already written fall off its top
// without harm.
std::string base64URLEncode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3f]);
    }
  }
  // The last 2 or 4 bits are filled up with zeros on the right. The single byte "M" (01001101)
  // gives 010011 and 010000, so "TQ".
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3f]);
  return out;
}

bool base64URLDecode(std::string_view text, std::string& out) {
  out.clear();
  // One leftover character carries 6 bits, less than a byte, so no encoder produces such a length.
  if (text.size() % 4 == 1) return false;
  // The size is exact, not an estimate: 4 characters give 3 bytes, 6 give 4 and 7 give 5. On a
  // false return `out` may hold partly decoded bytes and must not be used.
  out.resize(text.size() * 3 / 4);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  char* dst = out.data();
  // Four characters make three bytes; a character outside the alphabet makes the OR of
  // the table values negative.
  const std::size_t whole = text.size() / 4 * 4;
  for (std::size_t i = 0; i < whole; i += 4) {
    const int a = kDecode[in[i]], b = kDecode[in[i + 1]], c = kDecode[in[i + 2]], d = kDecode[in[i + 3]];
    if ((a | b | c | d) < 0) return false;
    const auto v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
    dst[0] = static_cast<char>(v >> 16);
    dst[1] = static_cast<char>(v >> 8);
    dst[2] = static_cast<char>(v);
    dst += 3;
  }
  // Two or three characters left make one or two bytes.
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = whole; i < text.size(); ++i) {
    const int v = kDecode[in[i]];
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *dst++ = static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Non-zero leftover bits would give a second spelling of the same bytes.
  return (acc & ((1u << bits) - 1)) == 0;
}

// Full path, with a reason for each refusal. When checks.enabled is false neither the time claims
// nor issuer and audience are looked at here, so the caller must check the last two itself.
base::Result<json, JwsRefusal> parseAndVerifyJWS(std::string_view token, std::string_view alg, const RawKey& key,
                                                 const ClaimChecks& checks) {
  std::size_t dot1 = token.find('.');
  std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
    return refuse("token is malformed: expected three dot-separated segments");

  std::string buf;
  if (!base64URLDecode(token.substr(0, dot1), buf))
    return refuse("token is malformed: header is not unpadded base64url");
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // tests together with the type.
  json header = json::parse(buf, nullptr, false);
  if (header.is_discarded() || !header.is_object()) return refuse("token is malformed: header is not a JSON object");
  auto headerAlg = header.find("alg");
  if (headerAlg == header.end() || !headerAlg->is_string()) return refuse("token header has no \"alg\" string");
  const auto& got = headerAlg->get_ref<const std::string&>();
  if (got != alg) return refuse("signing method " + config::quote(got) + " is not accepted, expected " + config::quote(alg));
  if (header.contains("crit")) return refuse("token header names critical extensions (\"crit\"), none are supported");

  // The signature first: the claims of a forged token are never parsed.
  if (!base64URLDecode(token.substr(dot2 + 1), buf))
    return refuse("token is malformed: signature is not unpadded base64url");
  if (auto verified = verifySignature(alg, key, token.substr(0, dot2), buf); !verified)
    return refuse(verified.error());

  if (!base64URLDecode(token.substr(dot1 + 1, dot2 - dot1 - 1), buf))
    return refuse("token is malformed: payload is not unpadded base64url");
  // A claim named twice keeps its last value. Nesting is bounded so that turning claims
  // into text later cannot recurse without limit.
  bool tooDeep = false;
  // The callback only records the depth and keeps every value by returning true.
  json claims = json::parse(
      buf,
      [&tooDeep](int depth, json::parse_event_t, json&) {
        if (depth > kMaxClaimDepth) tooDeep = true;
        return true;
      },
      false);
  if (tooDeep) return refuse("token payload nests deeper than " + std::to_string(kMaxClaimDepth) + " levels");
  if (claims.is_discarded() || !claims.is_object())
    return refuse("token is malformed: payload is not a JSON object");

  if (checks.enabled) {
    if (auto checked = checkClaims(claims, checks); !checked) return base::failWith(checked.error());
  }
  return claims;
}

// Looks up the key for `keyRef`, confirms that it suits the method and passes on to
// verifyJWSWithKey. Configuration problems are therefore reported before the token is examined.
Result<json> verifyJWS(std::string_view token, const config::SigningMethod& method, const KeyResolver* resolver,
                       bool refuseOnExpired, std::string_view keyRef, std::string_view issuer,
                       std::string_view audience, std::chrono::system_clock::time_point now) {
  if (resolver == nullptr) return base::failWith(config::Finding::Of(ErrNoKeyResolver));
  const ResolvedKey* resolved = resolver->Find(keyRef);
  if (resolved == nullptr)
    return base::failWith(config::Finding::Wrap(ErrTokenInvalid, ": resolving key: " + std::string(ErrKeyRefUnresolved.text) +
                                                                     ": " + config::quote(keyRef)));
  // Comes before the stored conversion result is read, so a key of the wrong kind is reported by
  // the field the method needs.
  if (auto fits = checkKeyFits(method, resolved->material); !fits) return base::failWith(std::move(fits.error()));
  if (!resolved->raw) return base::failWith(resolved->raw.error());
  auto alg = method.JwtName();
  if (!alg) return base::failWith(std::move(alg.error()));
  return verifyJWSWithKey(token, *alg, *resolved->raw, refuseOnExpired, issuer, audience, now);
}

Result<json> verifyJWSWithKey(std::string_view token, std::string_view alg, const RawKey& key, bool refuseOnExpired,
                              std::string_view issuer, std::string_view audience,
                              std::chrono::system_clock::time_point now) {
  // refuseOnExpired switches the whole set of claim checks, so when it is false "nbf" is not
  // enforced either.
  auto claims = parseAndVerifyJWS(token, alg, key, ClaimChecks{refuseOnExpired, issuer, audience, now});
  if (!claims) {
    const JwsRefusal& refusal = claims.error();
    return base::failWith(config::Finding::Wrap(refusal.expired ? ErrTokenExpired : ErrTokenInvalid, ": " + refusal.message));
  }
  // Issuer and audience hold even when time claims are not enforced.
  if (!refuseOnExpired) {
    if (auto checked = validateIssuerAudience(*claims, issuer, audience); !checked)
      return base::failWith(config::Finding::Wrap(ErrTokenInvalid, ": " + checked.error().message));
  }
  return std::move(*claims);
}

// An empty `issuer` or `audience` means no requirement and skips that check. `claims` must be a
// JSON object.
base::StatusOf<config::Finding> validateIssuerAudience(const json& claims, std::string_view issuer,
                                                       std::string_view audience) {
  if (!issuer.empty()) {
    // Stays empty when "iss" is missing or not a string; that cannot equal the non-empty issuer,
    // so both cases end as a mismatch.
    std::string_view got;
    if (auto iss = claims.find("iss"); iss != claims.end() && iss->is_string())
      got = iss->get_ref<const std::string&>();
    if (got != issuer)
      return base::failWith(config::Finding("issuer mismatch: expected " + config::quote(issuer) + ", got " + config::quote(got)));
  }
  if (audience.empty()) return {};

  auto aud = claims.find("aud");
  if (aud != claims.end() && aud->is_string()) {
    const auto& single = aud->get_ref<const std::string&>();
    if (single == audience) return {};
    return base::failWith(config::Finding("audience mismatch: expected " + config::quote(audience) + ", got [" + single + "]"));
  }
  // A missing "aud" counts as well formed and ends as a mismatch that prints "[]", whereas a
  // number or null is reported as invalid.
  bool valid = aud == claims.end() || aud->is_array();
  // Every element is checked before the comparison below, because get_ref throws on an element
  // that is not a string.
  for (std::size_t i = 0; valid && aud != claims.end() && i < aud->size(); ++i) valid = (*aud)[i].is_string();
  if (!valid) return base::failWith(config::Finding("audience claim missing/invalid: \"aud\" must be a string or an array of strings"));
  std::string printed = "[]";
  if (aud != claims.end()) {
    for (const auto& entry : *aud)
      if (entry.get_ref<const std::string&>() == audience) return {};
    printed.clear();
    appendClaimText(printed, *aud);
  }
  return base::failWith(config::Finding("audience mismatch: expected " + config::quote(audience) + ", got " + printed));
}

// Tests only that the field needed by `method` is filled, without looking at the key itself; other
// filled fields do not matter here.
base::StatusOf<config::Finding> checkKeyFits(const config::SigningMethod& method, const KeyMaterial& material) {
  std::string_view field;
  bool present = false;
  if (method == "HS256" || method == "HS384" || method == "HS512") {
    field = "Bytes";
    present = material.Bytes.has_value();
  } else if (method == "RS256") {
    field = "RSAPublic";
    present = material.RSAPublic != nullptr;
  } else if (method == "ES256") {
    field = "ECPublic";
    present = material.ECPublic != nullptr;
  } else if (method == "EdDSA") {
    field = "Ed25519Pub";
    present = material.Ed25519Pub.has_value();
  } else {
    return base::failWith(config::Finding::Wrap(config::ErrUnsupportedSigningMethod, ": " + config::quote(method)));
  }
  if (!present)
    return base::failWith(
        config::Finding::Wrap(ErrValidatorMisconfigured, ": " + method + " requires KeyMaterial." + std::string(field)));
  return {};
}

Result<RawKey> keyMaterialForSigningMethod(const config::SigningMethod& method, const KeyMaterial& material) {
  if (auto fits = checkKeyFits(method, material); !fits) return base::failWith(std::move(fits.error()));
  // Raw() also refuses material with a second populated field.
  return material.Raw();
}

// Flattens the top-level claims alone: a nested object becomes one "map[...]" text under its own
// name. {"sub":"a","n":1000000} gives "sub" as "a" and "n" as "1e+06". Anything but an object
// gives an empty map.
std::map<std::string, std::string> stringifyClaims(const json& claims) {
  std::map<std::string, std::string> out;
  if (!claims.is_object()) return out;
  for (const auto& [name, value] : claims.items()) appendClaimText(out[name], value);
  return out;
}

}  // namespace velquor::auth
