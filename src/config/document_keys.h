// The keys of each record of the configuration document, in document order: the one list
// that both decoders accept, and that docs/config.schema.json is compared with by the tests.
// A record's key that is missing here is refused by the YAML decoder and ignored by the JSON
// decoder, whatever their field tables say.
#pragma once

#include <span>
#include <string_view>

#include "config/model.h"

namespace velquor::config {

std::span<const std::string_view> KeysOf(const GlobalSetup&);
std::span<const std::string_view> KeysOf(const RulesRegistry&);
std::span<const std::string_view> KeysOf(const RuleBinding&);
std::span<const std::string_view> KeysOf(const ServerSetup&);
std::span<const std::string_view> KeysOf(const ServerTLS&);
std::span<const std::string_view> KeysOf(const ServerEndpoint&);
std::span<const std::string_view> KeysOf(const ServerDiscovery&);
std::span<const std::string_view> KeysOf(const ServerHealthCheck&);
std::span<const std::string_view> KeysOf(const ServerOutlier&);
std::span<const std::string_view> KeysOf(const ServerRetryBudget&);
std::span<const std::string_view> KeysOf(const RouteSetup&);
std::span<const std::string_view> KeysOf(const RouteRetries&);
std::span<const std::string_view> KeysOf(const RouteBackoff&);
std::span<const std::string_view> KeysOf(const HeaderRule&);
std::span<const std::string_view> KeysOf(const ClientIDRule&);
std::span<const std::string_view> KeysOf(const UsageControlRule&);
std::span<const std::string_view> KeysOf(const AccessLogRule&);
std::span<const std::string_view> KeysOf(const AuthMethod&);
std::span<const std::string_view> KeysOf(const CORSRule&);
std::span<const std::string_view> KeysOf(const IPAccessRule&);
std::span<const std::string_view> KeysOf(const CompressionRule&);

// Whether `key` is one of `keys`, spelled exactly.
bool IsKeyOf(std::string_view key, std::span<const std::string_view> keys);

// Every record by its type name (GlobalSetup is the document itself), with its keys.
struct RecordKeys {
  std::string_view record;
  std::span<const std::string_view> keys;
};
std::span<const RecordKeys> AllRecordKeys();

}  // namespace velquor::config
