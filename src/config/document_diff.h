// What replacing one validated document with another would change, table by table, and the
// JSON report of the live-configuration API's diff route that carries it to the client.
//
//   DocumentDiff diff = DiffDocuments(running, proposed);
//   if (diff.empty()) ...;   // the two written JSON forms are the same
//   for (const auto& section : kDiffSections) const TableDiff& t = diff.*section.table;
//
// Entries are compared in their written JSON form (EncodeJsonDocument), so what counts as a
// change is what the fingerprint sees: the order of map entries never does, the order of a
// list always does.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "config/model.h"

namespace velquor::config {

// An entry present in both documents whose written form differs.
struct ChangedEntry {
  std::string name;
  // The keys whose values differ, in the entry's field order (keys only one side has last);
  // inside a nested block on both sides, the path to the key ("TLS.CACertFile",
  // "Retries.Backoff.Base", "Set.X-Env").
  std::vector<std::string> keys;

  bool operator==(const ChangedEntry&) const = default;
};

// One named table: entry names sorted as the document writes them.
struct TableDiff {
  std::vector<std::string> added;
  std::vector<std::string> removed;
  std::vector<ChangedEntry> changed;

  bool empty() const { return added.empty() && removed.empty() && changed.empty(); }
  bool operator==(const TableDiff&) const = default;
};

struct DocumentDiff {
  TableDiff servers;            // ServerConfigs
  TableDiff routes;             // ServerRoutes
  TableDiff headerRules;        // Rules.HeaderRules
  TableDiff clientIdRules;      // Rules.ClientIDRules
  TableDiff usageControlRules;  // Rules.UsageControlRules
  TableDiff accessLogRules;     // Rules.AccessLogRules
  TableDiff authMethods;        // AuthMethods
  // The GlobalConfig keys whose values differ (an absent GlobalConfig binds nothing).
  std::vector<std::string> globalConfig;
  // Top-level keys whose written form differs where nothing above says so: a Rules block
  // written empty on one side and left out on the other, likewise GlobalConfig, ApiVersion.
  std::vector<std::string> other;

  // True exactly when the two documents have the same written form (and fingerprint).
  bool empty() const;
  bool operator==(const DocumentDiff&) const = default;
};

// The tables in report order, each with the key of the report's "sections" object (the
// table's key in the document) and the words the client command prints.
struct DiffSection {
  std::string_view key;
  std::string_view words;
  TableDiff DocumentDiff::*table;
};
inline constexpr std::array<DiffSection, 7> kDiffSections{{
    {"ServerConfigs", "servers", &DocumentDiff::servers},
    {"ServerRoutes", "routes", &DocumentDiff::routes},
    {"HeaderRules", "header rules", &DocumentDiff::headerRules},
    {"ClientIDRules", "client id rules", &DocumentDiff::clientIdRules},
    {"UsageControlRules", "usage control rules", &DocumentDiff::usageControlRules},
    {"AccessLogRules", "access log rules", &DocumentDiff::accessLogRules},
    {"AuthMethods", "auth methods", &DocumentDiff::authMethods},
}};

// What swapping `running` for `proposed` changes; both validated (normalised alike).
DocumentDiff DiffDocuments(const GlobalSetup& running, const GlobalSetup& proposed);

// The diff route's answer:
//   {"running_fingerprint":"3f2a9c1b0e7d","proposed_fingerprint":"8c0d5e7a1b2c","identical":false,
//    "sections":{"ServerConfigs":{"added":["billing"],"removed":["legacy"],
//                                 "changed":[{"name":"users","keys":["URL","TLS"]}]},
//                "ServerRoutes":{...},"HeaderRules":{...},"ClientIDRules":{...},
//                "UsageControlRules":{...},"AccessLogRules":{...},"AuthMethods":{...}},
//    "global_config":["AuthMethod"],"other":[]}
// Every key is always present, every list possibly empty; "identical" is DocumentDiff::empty.
struct DiffReport {
  std::string runningFingerprint;
  std::string proposedFingerprint;
  DocumentDiff diff;

  bool operator==(const DiffReport&) const = default;
};
std::string EncodeDiffReport(const DiffReport& report);
// Reads EncodeDiffReport's form; fails with what is missing or of the wrong kind.
base::Result<DiffReport> DecodeDiffReport(std::string_view json);

}  // namespace velquor::config
