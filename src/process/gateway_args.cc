/*
 * Turns the user's sink and metric lists into names the start-up code can use. Entries are trimmed
 * and lower-cased before they are compared, and the first bad entry ends the check with an error.
 */
#include "process/gateway_args.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "config/format.h"

namespace velquor::process {
namespace {

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

base::Result<std::vector<std::string>> GatewayCmdArgs::ResolveAccessLogSinks(bool controlPlaneAvailable) const {
  using config::quote;
  // Only an empty list gets the defaults; the control plane joins them only when it is available,
  // so the default never fails.
  if (AccessLogSinks.empty())
    return controlPlaneAvailable ? std::vector<std::string>{"stdout", "controlplane"} : std::vector<std::string>{"stdout"};
  std::vector<std::string> sinks;
  for (const auto& entry : AccessLogSinks) {
    auto name = base::asciiLowered(base::trimAsciiSpace(entry));
    if (name == "controlplane" && !controlPlaneAvailable)
      return base::fail("access log sink " + quote(name) +
                        " needs the control plane URL and credentials (gControlPlaneURL, gID, gClientID, gClientSecret)");
    if (name != "stdout" && name != "none" && name != "controlplane")
      return base::fail("unknown access log sink " + quote(entry) + ", expected " + quote("stdout") + ", " +
                        quote("controlplane") + " or " + quote("none"));
    // Compared after normalising, so "stdout" and " STDOUT" count as a duplicate.
    if (contains(sinks, name)) return base::fail("access log sink " + quote(name) + " is listed twice");
    sinks.push_back(name);
  }
  // Checked after the loop, so "none" is caught beside another sink in either order. Alone it is
  // removed, and the empty result means off.
  if (contains(sinks, "none")) {
    if (sinks.size() > 1) return base::fail("access log sink " + quote("none") + " can't be combined with other sinks");
    sinks.clear();
  }
  return sinks;
}

base::Result<std::vector<std::string>> GatewayCmdArgs::ResolvePrometheusMetrics(
    const std::vector<std::string>& known) const {
  using config::quote;
  std::vector<std::string> families;
  if (PrometheusMetrics.empty()) return families;
  std::set<std::string> knownLower;
  // Folded the same way as the user's entries, so case in `known` does not matter for the lookup.
  for (const auto& name : known) knownLower.insert(base::asciiLowered(base::trimAsciiSpace(name)));
  for (const auto& entry : PrometheusMetrics) {
    auto name = base::asciiLowered(base::trimAsciiSpace(entry));
    if (name == "all") {
      if (PrometheusMetrics.size() > 1)
        return base::fail("prometheus metric " + quote("all") + " can't be combined with other names");
      // Returns the names as `known` spells them, not lower-cased. An unknown entry placed before
      // "all" is reported first.
      return known;
    }
    if (!knownLower.count(name)) {
      std::string list = "[";
      for (const auto& k : known) {
        // The list already holds "[", so a size above 1 means a name precedes: "[a b]".
        if (list.size() > 1) list.push_back(' ');
        list += k;
      }
      list.push_back(']');
      return base::fail("unknown prometheus metric " + quote(entry) + ", expected one of " + list + " or " + quote("all"));
    }
    if (contains(families, name)) return base::fail("prometheus metric " + quote(name) + " is listed twice");
    families.push_back(name);
  }
  return families;
}

}  // namespace velquor::process
