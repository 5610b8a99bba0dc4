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

std::string GatewayCmdArgs::ResolveAccessLogSinks(bool controlPlaneAvailable, std::vector<std::string>& out) const {
  using config::quote;
  out.clear();
  if (AccessLogSinks.empty()) {
    out = controlPlaneAvailable ? std::vector<std::string>{"stdout", "controlplane"} : std::vector<std::string>{"stdout"};
    return {};
  }
  for (const auto& entry : AccessLogSinks) {
    auto name = base::asciiLowered(base::trimAsciiSpace(entry));
    if (name == "controlplane" && !controlPlaneAvailable)
      return "access log sink " + quote(name) +
             " needs the control plane URL and credentials (gControlPlaneURL, gID, gClientID, gClientSecret)";
    if (name != "stdout" && name != "none" && name != "controlplane")
      return "unknown access log sink " + quote(entry) + ", expected " + quote("stdout") + ", " + quote("controlplane") +
             " or " + quote("none");
    if (contains(out, name)) return "access log sink " + quote(name) + " is listed twice";
    out.push_back(name);
  }
  if (contains(out, "none")) {
    if (out.size() == 1) {
      out.clear();
      return {};
    }
    out.clear();
    return "access log sink " + quote("none") + " can't be combined with other sinks";
  }
  return {};
}

std::string GatewayCmdArgs::ResolvePrometheusMetrics(const std::vector<std::string>& known,
                                                     std::vector<std::string>& out) const {
  using config::quote;
  out.clear();
  if (PrometheusMetrics.empty()) return {};
  std::set<std::string> knownLower;
  for (const auto& name : known) knownLower.insert(base::asciiLowered(base::trimAsciiSpace(name)));
  for (const auto& entry : PrometheusMetrics) {
    auto name = base::asciiLowered(base::trimAsciiSpace(entry));
    if (name == "all") {
      if (PrometheusMetrics.size() > 1) return "prometheus metric " + quote("all") + " can't be combined with other names";
      out = known;
      return {};
    }
    if (!knownLower.count(name)) {
      std::string list = "[";
      for (const auto& k : known) {
        if (list.size() > 1) list.push_back(' ');
        list += k;
      }
      list.push_back(']');
      out.clear();
      return "unknown prometheus metric " + quote(entry) + ", expected one of " + list + " or " + quote("all");
    }
    if (contains(out, name)) {
      out.clear();
      return "prometheus metric " + quote(name) + " is listed twice";
    }
    out.push_back(name);
  }
  return {};
}

}  // namespace velquor::process
