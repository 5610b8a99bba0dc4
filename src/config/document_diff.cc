#include "config/document_diff.h"

#include <nlohmann/json.hpp>

#include "config/decode_json.h"

namespace velquor::config {
namespace {

// Object keys keep the order they were written in: the document's field order.
using Json = nlohmann::ordered_json;

const Json& member(const Json& object, std::string_view key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// The keys of `proposed` and `running` whose values differ; into blocks both sides have.
void changedKeys(const Json& running, const Json& proposed, const std::string& prefix,
                 std::vector<std::string>& out) {
  for (const auto& [key, value] : proposed.items()) {
    auto before = running.find(key);
    if (before == running.end()) {
      out.push_back(prefix + key);
    } else if (*before != value) {
      if (before->is_object() && value.is_object()) changedKeys(*before, value, prefix + key + ".", out);
      else out.push_back(prefix + key);
    }
  }
  for (const auto& [key, value] : running.items())
    if (!proposed.contains(key)) out.push_back(prefix + key);
}

// One map of entries; an absent table is an empty one (the written form leaves empty maps out).
TableDiff diffTable(const Json& running, const Json& proposed) {
  static const Json kEmpty = Json::object();
  const Json& before = running.is_object() ? running : kEmpty;
  const Json& after = proposed.is_object() ? proposed : kEmpty;
  TableDiff diff;
  // Both maps are written sorted by name, so each list comes out sorted.
  for (const auto& [name, entry] : after.items()) {
    auto old = before.find(name);
    if (old == before.end()) {
      diff.added.push_back(name);
    } else if (*old != entry) {
      ChangedEntry changed{name, {}};
      if (old->is_object() && entry.is_object()) changedKeys(*old, entry, "", changed.keys);
      diff.changed.push_back(std::move(changed));
    }
  }
  for (const auto& [name, entry] : before.items())
    if (!after.contains(name)) diff.removed.push_back(name);
  return diff;
}

Json texts(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

Json toJson(const TableDiff& table) {
  Json changed = Json::array();
  for (const auto& entry : table.changed) changed.push_back(Json{{"name", entry.name}, {"keys", texts(entry.keys)}});
  return Json{{"added", texts(table.added)}, {"removed", texts(table.removed)}, {"changed", std::move(changed)}};
}

// Reading the report back: the first problem found, as "<path>: <what>".
struct Reader {
  std::string problem;

  bool fail(const std::string& path, std::string_view what) {
    if (problem.empty()) problem = path + ": " + std::string(what);
    return false;
  }
  bool text(const Json& value, const std::string& path, std::string& out) {
    if (!value.is_string()) return fail(path, "not a text");
    out = value.get<std::string>();
    return true;
  }
  bool texts(const Json& value, const std::string& path, std::vector<std::string>& out) {
    if (!value.is_array()) return fail(path, "not a list");
    for (std::size_t i = 0; i < value.size(); ++i)
      if (!text(value[i], path + "[" + std::to_string(i) + "]", out.emplace_back())) return false;
    return true;
  }
  bool table(const Json& value, const std::string& path, TableDiff& out) {
    if (!value.is_object()) return fail(path, "missing");
    if (!texts(member(value, "added"), path + ".added", out.added)) return false;
    if (!texts(member(value, "removed"), path + ".removed", out.removed)) return false;
    const Json& changed = member(value, "changed");
    if (!changed.is_array()) return fail(path + ".changed", "not a list");
    for (std::size_t i = 0; i < changed.size(); ++i) {
      const std::string at = path + ".changed[" + std::to_string(i) + "]";
      ChangedEntry& entry = out.changed.emplace_back();
      if (!text(member(changed[i], "name"), at + ".name", entry.name)) return false;
      if (!texts(member(changed[i], "keys"), at + ".keys", entry.keys)) return false;
    }
    return true;
  }
};

}  // namespace

bool DocumentDiff::empty() const {
  for (const auto& section : kDiffSections)
    if (!(this->*section.table).empty()) return false;
  return globalConfig.empty() && other.empty();
}

DocumentDiff DiffDocuments(const GlobalSetup& running, const GlobalSetup& proposed) {
  // The written form is valid JSON by construction (texts made valid UTF-8, non-finite
  // numbers as null), so reading it back cannot fail.
  const Json before = Json::parse(EncodeJsonDocument(running));
  const Json after = Json::parse(EncodeJsonDocument(proposed));
  DocumentDiff diff;
  diff.servers = diffTable(member(before, "ServerConfigs"), member(after, "ServerConfigs"));
  diff.routes = diffTable(member(before, "ServerRoutes"), member(after, "ServerRoutes"));
  diff.authMethods = diffTable(member(before, "AuthMethods"), member(after, "AuthMethods"));
  const Json& rulesBefore = member(before, "Rules");
  const Json& rulesAfter = member(after, "Rules");
  diff.headerRules = diffTable(member(rulesBefore, "HeaderRules"), member(rulesAfter, "HeaderRules"));
  diff.clientIdRules = diffTable(member(rulesBefore, "ClientIDRules"), member(rulesAfter, "ClientIDRules"));
  diff.usageControlRules =
      diffTable(member(rulesBefore, "UsageControlRules"), member(rulesAfter, "UsageControlRules"));
  diff.accessLogRules = diffTable(member(rulesBefore, "AccessLogRules"), member(rulesAfter, "AccessLogRules"));

  const Json& globalBefore = member(before, "GlobalConfig");
  const Json& globalAfter = member(after, "GlobalConfig");
  changedKeys(globalBefore.is_object() ? globalBefore : Json::object(),
              globalAfter.is_object() ? globalAfter : Json::object(), "", diff.globalConfig);

  // Whatever else differs at the top, once the parts reported above are taken out: so the
  // diff is empty exactly when the written forms are equal.
  // A Rules block holds nothing but the four tables, so once one of them differs the block
  // needs no mention of its own (null against a block of tables is that table's change).
  const bool rulesReported = !diff.headerRules.empty() || !diff.clientIdRules.empty() ||
                             !diff.usageControlRules.empty() || !diff.accessLogRules.empty();
  Json restBefore = before;
  Json restAfter = after;
  for (Json* rest : {&restBefore, &restAfter}) {
    for (const char* key : {"ServerConfigs", "ServerRoutes", "AuthMethods"}) rest->erase(key);
    if (rulesReported) rest->erase("Rules");
    else if (auto rules = rest->find("Rules"); rules != rest->end() && rules->is_object())
      for (const char* key : {"HeaderRules", "ClientIDRules", "UsageControlRules", "AccessLogRules"}) rules->erase(key);
    if (!diff.globalConfig.empty()) rest->erase("GlobalConfig");
  }
  for (const auto& [key, value] : restAfter.items())
    if (auto old = restBefore.find(key); old == restBefore.end() || *old != value) diff.other.push_back(key);
  for (const auto& [key, value] : restBefore.items())
    if (!restAfter.contains(key)) diff.other.push_back(key);
  return diff;
}

std::string EncodeDiffReport(const DiffReport& report) {
  Json sections = Json::object();
  for (const auto& section : kDiffSections) sections[std::string(section.key)] = toJson(report.diff.*section.table);
  Json out = Json::object();
  out["running_fingerprint"] = report.runningFingerprint;
  out["proposed_fingerprint"] = report.proposedFingerprint;
  out["identical"] = report.diff.empty();
  out["sections"] = std::move(sections);
  out["global_config"] = texts(report.diff.globalConfig);
  out["other"] = texts(report.diff.other);
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

base::Result<DiffReport> DecodeDiffReport(std::string_view json) {
  Json value = Json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return base::fail("not JSON");
  if (!value.is_object()) return base::fail("not a JSON object");
  DiffReport report;
  Reader read;
  bool ok = read.text(member(value, "running_fingerprint"), "running_fingerprint", report.runningFingerprint) &&
            read.text(member(value, "proposed_fingerprint"), "proposed_fingerprint", report.proposedFingerprint);
  const Json& sections = member(value, "sections");
  if (ok && !sections.is_object()) ok = read.fail("sections", "missing");
  for (const auto& section : kDiffSections)
    ok = ok && read.table(member(sections, section.key), "sections." + std::string(section.key),
                          report.diff.*section.table);
  ok = ok && read.texts(member(value, "global_config"), "global_config", report.diff.globalConfig) &&
       read.texts(member(value, "other"), "other", report.diff.other);
  if (!ok) return base::fail(read.problem);
  return report;
}

}  // namespace velquor::config
