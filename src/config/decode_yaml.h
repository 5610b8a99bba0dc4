// Strict YAML reading of the config document.
#pragma once

#include <string_view>

#include "base/status.h"
#include "config/finding.h"
#include "config/model.h"
#include "config/parser.h"

namespace velquor::config {

// Decodes `text`, which must hold exactly one YAML document, into `target`. Unknown keys
// and repeated keys are refused. Fails with one finding:
//   "yaml: no documents in stream"                      no document at all
//   "yaml: expected single document, found multiple"    more than one
//   "yaml: line N: <message>"                           a syntax error (one entry)
//   "yaml: unmarshal errors:\n  line N: <message>..."   one entry per problem, in document order:
//       field <key> not found in type <record type>
//       cannot construct <tag>[ `<value>`] into <type>
//       mapping key "<key>" already defined at line <line of its first use>
// Type names use the notation the check command reads: records "config_models.ServerSetup",
// named texts "types.RuleName", lists "[]T", maps "map[K]V", "string", "bool", "int", "float64".
// Values of 11 characters or more are shortened to their first 7 and "...".
base::StatusOf<Finding> DecodeYamlStrict(std::string_view text, GlobalSetup& target);

// Reads `name` from inside `folder` (ReadFileInRoot) and decodes it with DecodeYamlStrict;
// either failure is passed on unchanged.
base::StatusOf<Finding> ReadYamlFileStrictInRoot(std::string_view folder, std::string_view name, GlobalSetup& target);

// The same as GatewayConfigParser::ParseFromYamlFiles.
ParseResult ParseConfigFromYamlFilesInRoot(std::string_view folder, std::string_view name, bool collectWarnings);

}  // namespace velquor::config
