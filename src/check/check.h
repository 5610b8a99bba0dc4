// The configuration check: reads a config file as the gateway does and turns every
// decoder problem and validation finding into a numbered issue for people to read.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "config/finding.h"
#include "config/model.h"

namespace velquor::check {

// One line of the report.
struct Issue {
  std::string title;   // short name of the problem
  std::string detail;  // where it is and what was found; may be empty
  std::string hint;    // how to fix it; may be empty
  int line = 0;        // 1-based line of the file; 0 when unknown

  bool operator==(const Issue&) const = default;
};

// The text of the error a check that could not run ends with.
inline constexpr std::string_view kCheckAborted = "check aborted";

struct CheckResult {
  std::string fileName;
  std::vector<Issue> errors;    // sorted, as reported
  std::vector<Issue> warnings;  // sorted, as reported
  // The validated, normalised document; none when reading or decoding failed.
  std::optional<config::GlobalSetup> document;
  // The check could not run ("check aborted"): only the abort message was written, both
  // lists are empty and there is no document.
  bool aborted = false;

  // Whether the document may be handed on: the check ran, found no error, and decoded it.
  bool sendable() const { return !aborted && errors.empty() && document.has_value(); }
};

// Checks `fileName` inside `folder` and writes the report, or the two-line abort message,
// to `out`; `colour` adds terminal colour codes. Aborts when the name is empty, when the
// file can't be found or opened inside the folder (checkPath), or when parsing
// returns neither a document nor an error. What the file contains never aborts the check.
CheckResult runCheck(std::string_view folder, std::string_view fileName, std::ostream& out, bool colour);

// For `check --deep`: fetches the keys of every identity provider the document's auth
// methods name, once each, and reports what came (keys by algorithm, entries skipped) or
// why nothing did. Writes nothing when no method names one.
void reportKeySources(const config::GlobalSetup& document, std::ostream& out, bool colour);

// Looks `fileName` up through `folder` as a confinement root (links followed, never out of
// it); fails with why the file can't be checked there.
base::Status checkPath(std::string_view folder, std::string_view fileName);

// The issues of one finding (none for nullptr); `supportedVersions` are named in the hint
// of an unsupported ApiVersion.
std::vector<Issue> explain(const config::Finding* finding, std::span<const std::string_view> supportedVersions);
// The issue of one decoder entry.
Issue explainYAML(const config::YamlProblem& entry);
// What the finding's message adds after the kind's text, without the leading ": ".
std::string contextOf(const config::Finding& finding, const config::ProblemKind& kind);
// Plain words for a record type named in a decoder message ("*config_models.RouteSetup").
std::string sectionOf(std::string_view typeName);
// Plain words for the type a wrong-kind decoder message expected.
std::string describeExpectedType(std::string_view typeName);
// Ordered by line (when both have one), then title, then detail; stable; an issue equal in
// title and detail to the one before it is dropped.
std::vector<Issue> sortIssues(std::vector<Issue> issues);
// "1 error", "0 errors", "2 errors".
std::string plural(std::size_t count, std::string_view word);

// A header line, the numbered issues with their Where/Fix lines, and an empty line.
void renderSection(std::ostream& out, std::string_view header, const std::vector<Issue>& issues);
// The whole report: file name, ERRORS, WARNINGS, counts of a valid document, verdict.
void renderReport(std::string_view fileName, const std::vector<Issue>& errors, const std::vector<Issue>& warnings,
                  const config::GlobalSetup* document, std::ostream& out, bool colour);

}  // namespace velquor::check
