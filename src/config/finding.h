// Findings: the errors and warnings reported about a configuration document.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velquor::config {

// A fixed kind of problem: one process-wide value per kind, recognised by its address.
// The message of every finding that wraps a kind begins with the kind's text.
struct ProblemKind {
  constexpr explicit ProblemKind(std::string_view text) : text(text) {}
  ProblemKind(const ProblemKind&) = delete;
  ProblemKind& operator=(const ProblemKind&) = delete;

  std::string_view text;
};

inline constexpr ProblemKind ErrNoServers{"no servers specified"};

// One problem reported by the YAML decoder: the 1-based line of the file (0 when the
// problem has none) and the decoder's message.
struct YamlProblem {
  int line = 0;
  std::string message;

  bool operator==(const YamlProblem&) const = default;
};

// An error or a warning. `kind` is the problem kind the finding wraps, if any;
// `yamlProblems` holds the decoder's entries when the finding comes from decoding
// (one entry for a syntax error, one per problem otherwise), and is empty elsewhere.
struct Finding {
  std::string message;
  const ProblemKind* kind = nullptr;
  std::vector<YamlProblem> yamlProblems;

  Finding() = default;
  explicit Finding(std::string message, const ProblemKind* kind = nullptr, std::vector<YamlProblem> yamlProblems = {})
      : message(std::move(message)), kind(kind), yamlProblems(std::move(yamlProblems)) {}

  // A finding that is the kind's text alone.
  static Finding Of(const ProblemKind& k) { return Finding(std::string(k.text), &k); }
  bool Is(const ProblemKind& k) const { return kind == &k; }
};

using Findings = std::vector<Finding>;

}  // namespace velquor::config
