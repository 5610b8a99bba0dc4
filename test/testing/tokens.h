// Token minting for the auth tests; defined in auth/jws_test.cc.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "auth/key_material.h"

namespace velquor::auth::tokens {

// How a test signs: `secret` for the HS algorithms, otherwise the private `key`.
struct Signer {
  std::string alg;
  std::string secret;
  PKey key;
};

// A fresh private key: "RSA" (2048 bits), "EC" on `curve`, or "ED25519".
PKey generateKey(const char* type, const char* curve);
std::string publicPEM(const PKey& key);
// header.payload.signature; the header defaults to {"alg": <signer's alg>, "typ": "JWT"}.
std::string mint(const Signer& signer, const nlohmann::json& claims, const nlohmann::json& header);

}  // namespace velquor::auth::tokens
