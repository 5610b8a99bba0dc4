/*
 * Checks how a signing method and an "env:" or "file:" reference become a key, and which
 * references and keys are refused with which exact message. The fixture generates its keys, writes
 * them in several encodings to a fresh folder and sets the environment variables before its first
 * test; the test tables then build references from that folder's name and compare what is loaded
 * with what was generated. The tests outside the fixture need no files: they cover the field count
 * in KeyMaterial and lookups in a StaticKeyResolver.
 */
#include "auth/key_material.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <type_traits>

#include "config/read_file_in_root.h"

namespace velquor::auth {
namespace {

namespace fs = std::filesystem;

// Hands the raw pointer to a PKey that releases it with EVP_PKEY_free. Null means generation
// failed, and the process aborts since the suite can't build its files or expected values without
// the keys.
PKey keygen(EVP_PKEY* key) {
  if (key == nullptr) std::abort();
  return PKey(key, EVP_PKEY_free);
}

std::string drain(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The data pointer leads into the BIO's own buffer, so the bytes must be copied before BIO_free
  // releases it. The caller's BIO is gone after this call.
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

std::string spkiPEM(const PKey& key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key.get());
  return drain(bio);
}

// The PKCS#1 form, which only carries an RSA key's numbers.
std::string pkcs1PEM(const PKey& key) {
  // With a null output pointer i2d_PublicKey allocates the buffer itself, so it has to be released
  // with OPENSSL_free, and not before PEM_write_bio has encoded it.
  unsigned char* der = nullptr;
  int len = i2d_PublicKey(key.get(), &der);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio(bio, "RSA PUBLIC KEY", "", der, len);
  OPENSSL_free(der);
  return drain(bio);
}

bool sameKey(const RawKey& a, const RawKey& b) {
  // Has to come first: std::get in the visitor throws when b holds another alternative than a.
  if (a.index() != b.index()) return false;
  return std::visit(
      [&](const auto& x) {
        const auto& y = std::get<std::decay_t<decltype(x)>>(b);
        // Byte keys compare by content. The others hold an EVP_PKEY, and a loaded key is a
        // different object from the generated one, so comparing pointers would fail. EVP_PKEY_eq
        // returns 1 for a match and 0 or a negative number otherwise, hence the test against 1.
        if constexpr (requires { x.bytes; }) return x.bytes == y.bytes;
        else return EVP_PKEY_eq(x.key.get(), y.key.get()) == 1;
      },
      a);
}

// Ten digits and the letters a to v make 32 characters, the length of an Ed25519 public key.
constexpr char kRawEd25519[] = "0123456789abcdefghijklmnopqrstuv";
// A raw key whose first and last bytes read as white space (one key in twenty or so).
constexpr char kRawEd25519Spaced[] = "\n123456789abcdefghijklmnopqrstu ";

// Keys generated once, written to a fresh folder inside the auths folder (the only place
// "file:" references can reach) and removed at the end.
class KeyMaterialTest : public ::testing::Test {
 protected:
  static inline PKey rsa, ec, ed;
  static inline std::string edRaw;
  static inline std::string sub;  // "<folder>/", relative to the auths folder

  static void SetUpTestSuite() {
    rsa = keygen(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048}));
    ec = keygen(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    ed = keygen(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    // EVP_PKEY_get_raw_public_key writes into the caller's buffer and reads len as its capacity,
    // so the string needs its full size beforehand.
    edRaw.resize(kEd25519PublicKeySize);
    std::size_t len = edRaw.size();
    EVP_PKEY_get_raw_public_key(ed.get(), reinterpret_cast<unsigned char*>(edRaw.data()), &len);

    // The auths folder itself stays when the suite ends: a test process running beside this one
    // may be about to make its own folder inside it.
    fs::create_directories(config::kAuthsFolder);
    // mkdtemp replaces the six X characters in place, so the string must be writable and holds the
    // real folder path afterwards.
    std::string pattern = std::string(config::kAuthsFolder) + "keytest-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    sub = fs::path(pattern).filename().string() + "/";
    // The stream is a temporary that is flushed and closed at the end of the statement, so the
    // content is complete before a test reads it. Binary mode keeps the bytes as given.
    auto write = [&](std::string_view name, std::string_view content) {
      std::ofstream(pattern + "/" + std::string(name), std::ios::binary)
          .write(content.data(), static_cast<std::streamsize>(content.size()));
    };
    write("hmac.txt", "hmac-secret\n");
    write("rsa.pem", spkiPEM(rsa));
    write("rsa-pkcs1.pem", pkcs1PEM(rsa));
    write("ec.pem", "EC test key, text before the block is skipped\n" + spkiPEM(ec));
    write("ed.pem", spkiPEM(ed));
    write("ed.raw", std::string(kRawEd25519) + "\n");
    // 33 bytes ending in a letter, so trimming white space can't bring it down to 32.
    write("ed33.raw", std::string(kRawEd25519) + "w");
    // No newline is added here: these 32 bytes are the key, and trimming them would leave 30.
    write("ed-spaced.raw", kRawEd25519Spaced);
    // 64 hex digits could spell 32 bytes, but the content is 64 bytes long and the refusal table
    // expects an error.
    write("ed.hex", std::string(64, 'a'));

    ::setenv("VELQUOR_AUTH_TEST_SECRET", "  env-secret\t\n", 1);
    ::setenv("VELQUOR_AUTH_TEST_EMPTY", "", 1);
    ::setenv("VELQUOR_AUTH_TEST_BLANK", " \t\n", 1);
    ::unsetenv("VELQUOR_AUTH_TEST_UNSET");
  }

  static void TearDownTestSuite() {
    // The overload with an error code keeps a failed removal from throwing out of the teardown.
    std::error_code ignored;
    fs::remove_all(std::string(config::kAuthsFolder) + sub, ignored);
    for (const char* name : {"VELQUOR_AUTH_TEST_SECRET", "VELQUOR_AUTH_TEST_EMPTY", "VELQUOR_AUTH_TEST_BLANK"})
      ::unsetenv(name);
  }
};

TEST_F(KeyMaterialTest, LoadsEachKeyKind) {
  struct Case {
    std::string method, ref;
    RawKey want;
  };
  // Built inside the test because sub, edRaw and the keys are filled in by SetUpTestSuite; a table
  // at namespace scope would read them while still empty.
  const Case cases[] = {
      {"HS256", "file:" + sub + "hmac.txt", HMACSecret{"hmac-secret"}},  // trailing newline dropped
      {"HS512", "env:VELQUOR_AUTH_TEST_SECRET", HMACSecret{"env-secret"}},
      {"RS256", "file:" + sub + "rsa.pem", RSAPublicKey{rsa}},
      {"ES256", "file:" + sub + "ec.pem", ECPublicKey{ec}},
      {"EdDSA", "file:" + sub + "ed.pem", Ed25519PublicKey{edRaw}},
      {"EdDSA", "file:" + sub + "ed.raw", Ed25519PublicKey{kRawEd25519}},
      {"EdDSA", "file:" + sub + "ed-spaced.raw", Ed25519PublicKey{kRawEd25519Spaced}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.ref);
    auto loaded = loadKeyMaterial(c.method, c.ref);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    auto raw = loaded->Raw();
    ASSERT_TRUE(raw.ok()) << raw.error().message;
    EXPECT_TRUE(sameKey(*raw, c.want));
  }
}

TEST_F(KeyMaterialTest, RefusesBadReferencesAndKeys) {
  const std::string escape = "../certs/key.pem";
  const std::string pkcs1 = "file:" + sub + "rsa-pkcs1.pem";
  struct Case {
    std::string method, ref, message;
    // Compared by address, so it has to point to the very kind object the error refers to; null
    // means the error carries no kind.
    const config::ProblemKind* kind;
  };
  // Unset and empty variables are reported by name. The blank one holds " \t\n", passes that check
  // and is refused once trimming has left nothing, so its message quotes the whole reference.
  // Prefixes are case sensitive: "ENV:" and "FILE:" are refused although the secrets behind them
  // exist.
  const Case cases[] = {
      {"HS256", "env:VELQUOR_AUTH_TEST_UNSET", R"(env var "VELQUOR_AUTH_TEST_UNSET" is not set or empty)", nullptr},
      {"HS256", "env:VELQUOR_AUTH_TEST_EMPTY", R"(env var "VELQUOR_AUTH_TEST_EMPTY" is not set or empty)", nullptr},
      {"HS256", "env:VELQUOR_AUTH_TEST_BLANK", R"(KeyRef "env:VELQUOR_AUTH_TEST_BLANK" resolved to empty content)",
       nullptr},
      {"HS256", "ENV:VELQUOR_AUTH_TEST_SECRET",
       R"(KeyRef "ENV:VELQUOR_AUTH_TEST_SECRET" must be prefixed with "env:" or "file:")", nullptr},
      {"HS256", "FILE:" + sub + "hmac.txt",
       "KeyRef \"FILE:" + sub + "hmac.txt\" must be prefixed with \"env:\" or \"file:\"", nullptr},
      {"HS256", "file:" + escape,
       R"(failed to read key file "../certs/key.pem": file "../certs/key.pem" can't be read from )"
       R"("/etc/velquor-beta/gateway/auths/" (only files inside this folder are allowed): )"
       R"(openat ../certs/key.pem: path escapes from parent)",
       nullptr},
      {"EdDSA", "file:" + sub + "ed33.raw",
       "KeyRef \"file:" + sub + "ed33.raw\": expected a 32-byte Ed25519 public key", nullptr},
      {"EdDSA", "file:" + sub + "ed.hex", "KeyRef \"file:" + sub + "ed.hex\": expected a 32-byte Ed25519 public key",
       nullptr},
      {"RS256", "file:" + sub + "hmac.txt", "no PEM block found", nullptr},
      {"RS256", pkcs1, "failed to parse public key: wrong tag", nullptr},
      {"RS256", "file:" + sub + "ec.pem", "KeyRef \"file:" + sub + "ec.pem\": expected an RSA public key for RS256",
       nullptr},
      {"ES256", "file:" + sub + "rsa.pem", "KeyRef \"file:" + sub + "rsa.pem\": expected an EC public key for ES256",
       nullptr},
      {"PS256", "file:" + sub + "rsa.pem", R"(auths: unsupported SigningMethod: "PS256")",
       &config::ErrUnsupportedSigningMethod},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.ref);
    auto loaded = loadKeyMaterial(c.method, c.ref);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message, c.message);
    EXPECT_EQ(loaded.error().kind, c.kind);
  }
}

TEST(KeyMaterial, RawNeedsExactlyOneField) {
  struct Case {
    KeyMaterial material;
    std::string message;
  };
  // The first row has no field present. In the second the four null pointers don't count but both
  // strings do, which gives 2.
  const Case cases[] = {
      {KeyMaterial{}, "auths: validator misconfigured: KeyMaterial has no populated field"},
      // Present but empty still counts.
      {KeyMaterial{std::string(), nullptr, nullptr, nullptr, nullptr, std::string()},
       "auths: validator misconfigured: KeyMaterial has 2 populated fields, expected exactly 1"},
  };
  for (const auto& c : cases) {
    auto raw = c.material.Raw();
    ASSERT_FALSE(raw.ok());
    EXPECT_EQ(raw.error().message, c.message);
    EXPECT_TRUE(raw.error().Is(ErrValidatorMisconfigured));
  }
}

TEST(StaticKeyResolver, ResolvesKnownReferencesOnly) {
  StaticKeyResolver resolver({{"env:SECRET", KeyMaterial{std::string("s3cret"), nullptr, nullptr, nullptr, nullptr,
                                                         std::nullopt}}});
  const KeyResolver& keys = resolver;

  auto hit = keys.Resolve("env:SECRET");
  ASSERT_TRUE(hit.ok());
  EXPECT_EQ(hit->Bytes, "s3cret");

  auto miss = keys.Resolve("env:OTHER");
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(miss.error().message, R"(auths: KeyRef could not be resolved: "env:OTHER")");
  EXPECT_TRUE(miss.error().Is(ErrKeyRefUnresolved));
}

}  // namespace
}  // namespace velquor::auth
