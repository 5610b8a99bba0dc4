/*
 * Turns a request into the identifiers its caller is known by, following the modes of a rule, and
 * checks the fallback to the caller's IP. The helper feeds headers, query and rule to the service
 * and flattens the result into pairs of mode and value, so order and duplicates are compared too.
 * The fingerprint test covers the short form of a credential.
 */
#include "pipeline/caller_identification.h"

#include <gtest/gtest.h>

namespace velquor::pipeline {
namespace {

using Ids = std::vector<std::pair<std::string, std::string>>;

Ids identify(std::vector<std::string> modes, std::vector<std::pair<std::string, std::string>> headers,
             std::string query = "", std::optional<std::string> headerName = std::nullopt,
             std::optional<std::string> queryName = std::nullopt) {
  accesslog::RequestEvent event;
  event.CallerIP = "203.0.113.7";
  http::Request request;
  for (auto& [k, v] : headers) request.header.add(k, v);
  request.rawQuery = query;
  config::ClientIDRule rule;
  rule.Modes.assign(modes.begin(), modes.end());
  rule.HeaderCustomValue = headerName;
  rule.QueryStringCustomValue = queryName;
  std::vector<Identifiers> out;
  GetCallerIdentificationService().GetClientIdentifiers(event, request, rule, out);
  Ids ids;
  for (const auto& id : out) ids.emplace_back(std::string(id.Mode), id.Value);
  return ids;
}

TEST(CallerIdentification, ModesAndFallback) {
  // A mode that finds nothing still leaves an entry with an empty value; the IP is then added
  // because no value was found.
  EXPECT_EQ(identify({"HeaderXApiKey"}, {}), (Ids{{"HeaderXApiKey", ""}, {"IP", "203.0.113.7"}}));
  EXPECT_EQ(identify({"HeaderXApiKey", "IP"}, {}), (Ids{{"HeaderXApiKey", ""}, {"IP", "203.0.113.7"}}));
  // Repeated modes aren't merged, so a listed mode yields one entry per mention.
  EXPECT_EQ(identify({"IP", "IP"}, {}), (Ids{{"IP", "203.0.113.7"}, {"IP", "203.0.113.7"}}));
  EXPECT_EQ(identify({}, {}), (Ids{{"IP", "203.0.113.7"}}));
  EXPECT_EQ(identify({"BearerToken"}, {{"Authorization", "Bearer abc.def"}}), (Ids{{"BearerToken", "Bearer abc.def"}}));
  // One value is enough to suppress the IP fallback, and of repeated headers the first counts.
  EXPECT_EQ(identify({"HeaderXAuthToken", "HeaderXApiKey"}, {{"X-Api-Key", "k1"}, {"X-Api-Key", "k2"}}),
            (Ids{{"HeaderXAuthToken", ""}, {"HeaderXApiKey", "k1"}}));
  EXPECT_EQ(identify({"CustomHeader"}, {{"X-Tenant", "acme"}}, "", "x-tenant"), (Ids{{"CustomHeader", "acme"}}));
  // Form decoding turns the plus into a space.
  EXPECT_EQ(identify({"CustomQueryString"}, {}, "a=1&client=acme+co&client=2", std::nullopt, "client"),
            (Ids{{"CustomQueryString", "acme co"}}));
  EXPECT_EQ(identify({"CustomQueryString"}, {}, "a=1", std::nullopt, "client"),
            (Ids{{"CustomQueryString", ""}, {"IP", "203.0.113.7"}}));
  // This mode yields no entry of its own, not even an empty one, so only the fallback remains.
  EXPECT_EQ(identify({"QueryStringApiKey"}, {}, "api_key=x"), (Ids{{"IP", "203.0.113.7"}}));
}

TEST(CallerIdentification, CredentialFingerprint) {
  // These are the first eight hex digits of the SHA-256 of "abc".
  EXPECT_EQ(credentialFingerprint("abc"), "cred:ba7816bf");
  EXPECT_EQ(credentialFingerprint("abc"), credentialFingerprint("abc"));
  EXPECT_NE(credentialFingerprint("abd"), credentialFingerprint("abc"));
}

}  // namespace
}  // namespace velquor::pipeline
