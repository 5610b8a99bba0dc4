#include "config/parser.h"

#include <utility>

#include "config/decode_yaml.h"

namespace velquor::config {

ParseResult GatewayConfigParser::Parse(GlobalSetup document, Findings errors, Findings warnings,
                                       bool collectWarnings) {
  bool supported = false;
  for (auto version : kSupportedApiVersions) supported = supported || document.ApiVersion == version;
  if (!supported) {
    errors.push_back(Finding{"unknown api version: " + document.ApiVersion});
    return {std::nullopt, std::move(errors), std::move(warnings)};
  }
  if (document.Servers.empty()) {
    errors.push_back(Finding::Of(ErrNoServers));
    return {std::nullopt, std::move(errors), std::move(warnings)};
  }

  ValidateHeadersConfig(document, errors, warnings, collectWarnings);
  ValidateClientIDConfig(document, errors, warnings, collectWarnings);
  ValidateUsageControlConfig(document, errors, warnings, collectWarnings);
  ValidateAccessLogConfig(document, errors, warnings, collectWarnings);
  ValidateAuthMethodsConfig(document, errors, warnings, collectWarnings);
  ValidateServersConfig(document, errors, warnings, collectWarnings);
  ValidateServerRoutesConfig(document, errors, warnings, collectWarnings);
  ValidateEdgePoliciesConfig(document, errors, warnings, collectWarnings);
  return {std::move(document), std::move(errors), std::move(warnings)};
}

ParseResult GatewayConfigParser::ParseFromYamlFiles(std::string_view folder, std::string_view name,
                                                    bool collectWarnings) {
  GlobalSetup document;
  if (auto read = ReadYamlFileStrictInRoot(folder, name, document); !read) return {std::nullopt, {read.error()}, {}};
  return Parse(std::move(document), {}, {}, collectWarnings);
}

std::string JoinMessages(const Findings& findings) {
  std::string joined;
  for (const auto& finding : findings) {
    if (!joined.empty()) joined.push_back('\n');
    joined += finding.message;
  }
  return joined;
}

base::Result<std::shared_ptr<const GlobalSetup>> TakeUsableDocument(ParseResult&& parsed) {
  // Errors are tested before the document, because Parse can return both and such a document must
  // not be used.
  if (!parsed.errors.empty()) return base::fail(JoinMessages(parsed.errors));
  if (!parsed.document) return base::fail("produced a nil config");
  // Only the document is moved out, so the caller can still read the warnings in `parsed`
  // afterwards.
  return std::make_shared<const GlobalSetup>(std::move(*parsed.document));
}

}  // namespace velquor::config
