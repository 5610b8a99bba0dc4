// docs/config.schema.json against the decoders: the same records with the same keys, and a
// document that uses every key of the schema (each with the schema's example value) reads
// the same from YAML and from JSON and is written back whole.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "config/decode_json.h"
#include "config/decode_yaml.h"
#include "config/document_keys.h"

namespace velquor::config {
namespace {

using Json = nlohmann::ordered_json;

Json loadSchema() {
  std::ifstream in(VELQUOR_DOCS_DIR "config.schema.json");
  if (!in) throw std::runtime_error("cannot open " VELQUOR_DOCS_DIR "config.schema.json");
  return Json::parse(in);
}

const Json& schema() {
  static const Json s = loadSchema();
  return s;
}

// The record definition a schema node refers to ("#/$defs/Name"), or nullptr when the node
// refers to none or to a definition that is no record.
const Json* recordOf(const Json& node) {
  if (!node.is_object() || !node.contains("$ref")) return nullptr;
  const std::string ref = node["$ref"];
  const std::string name = ref.substr(ref.rfind('/') + 1);
  const Json& def = schema()["$defs"][name];
  return def.contains("properties") ? &def : nullptr;
}

const Json& schemaRecord(std::string_view record) {
  return record == "GlobalSetup" ? schema() : schema()["$defs"][std::string(record)];
}

std::string listed(const std::set<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) out += (out.empty() ? "" : ", ") + k;
  return out.empty() ? "(none)" : out;
}

TEST(ConfigSchemaTest, RecordsHaveTheKeysTheDecodersKnow) {
  std::set<std::string> decoderRecords;
  for (const auto& [record, keys] : AllRecordKeys()) {
    decoderRecords.insert(std::string(record));
    const Json& node = schemaRecord(record);
    ASSERT_TRUE(node.contains("properties")) << "the schema has no record " << record;
    std::set<std::string> inSchema, inDecoders;
    for (const auto& [key, _] : node["properties"].items()) inSchema.insert(key);
    for (std::string_view key : keys) inDecoders.insert(std::string(key));
    std::set<std::string> missing, extra;
    for (const auto& k : inDecoders)
      if (!inSchema.count(k)) missing.insert(k);
    for (const auto& k : inSchema)
      if (!inDecoders.count(k)) extra.insert(k);
    EXPECT_TRUE(missing.empty() && extra.empty())
        << record << ": keys the decoders know but the schema lacks: " << listed(missing)
        << "; keys of the schema the decoders don't know: " << listed(extra);
    EXPECT_EQ(node.value("additionalProperties", true), false) << record << " must refuse unknown keys";
  }
  std::set<std::string> schemaRecords{"GlobalSetup"};
  for (const auto& [name, def] : schema()["$defs"].items())
    if (def.contains("properties")) schemaRecords.insert(name);
  EXPECT_EQ(schemaRecords, decoderRecords);
}

// An instance of `node` made of the schema's examples: records are built key by key, a map of
// records gets one entry named "example", a list of records one element.
Json exampleOf(const Json& node, const std::string& path);

Json exampleRecord(const Json& def, const std::string& path) {
  Json out = Json::object();
  for (const auto& [key, prop] : def["properties"].items()) out[key] = exampleOf(prop, path + "." + key);
  return out;
}

Json exampleOf(const Json& node, const std::string& path) {
  if (const Json* def = recordOf(node)) return exampleRecord(*def, path);
  if (node.contains("items"))
    if (const Json* def = recordOf(node["items"])) return Json::array({exampleRecord(*def, path + "[]")});
  if (node.contains("additionalProperties") && node["additionalProperties"].is_object())
    if (const Json* def = recordOf(node["additionalProperties"]))
      return Json{{"example", exampleRecord(*def, path + ".example")}};
  if (!node.contains("examples") || node["examples"].empty()) {
    ADD_FAILURE() << path << " has no example in the schema";
    return nullptr;
  }
  return node["examples"][0];
}

TEST(ConfigSchemaTest, EveryKeyReadsAlikeFromYamlAndJsonAndIsWrittenBack) {
  const Json document = exampleRecord(schema(), "");
  const std::string text = document.dump();

  GlobalSetup fromYaml;
  // JSON text is YAML (flow style), read by the strict decoder.
  auto yaml = DecodeYamlStrict(text, fromYaml);
  ASSERT_TRUE(yaml.ok()) << yaml.error().message << "\n" << text;
  GlobalSetup fromJson;
  auto json = DecodeJsonDocument(text, fromJson);
  ASSERT_TRUE(json.ok()) << json.error() << "\n" << text;
  EXPECT_TRUE(fromYaml == fromJson) << "the two decoders read the document differently:\n" << text;

  // Every key comes back from the encoder with its value.
  const nlohmann::json written = nlohmann::json::parse(EncodeJsonDocument(fromYaml));
  const nlohmann::json expected = nlohmann::json::parse(text);
  EXPECT_EQ(written, expected) << "differences: " << nlohmann::json::diff(expected, written).dump();
}

}  // namespace
}  // namespace velquor::config
