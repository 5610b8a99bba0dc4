// The usage store setting: empty or "memory" for the in-memory limiters, otherwise where
// the shared Redis store is.
//   redis://[user:password@]host:port[/db]
//   rediss://[user:password@]host:port[/db]         (TLS)
//   redis+cluster://[user:password@]host:port,host:port,...   (also rediss+cluster://)
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace velquor::usage {

struct StoreNode {
  std::string host;  // without brackets for IPv6
  std::string port;
};

struct RedisStoreOptions {
  bool cluster = false;
  bool tls = false;
  std::vector<StoreNode> nodes;  // one, or the cluster's seeds
  std::string user;
  std::string password;  // never logged
  // With TLS: a PEM bundle that replaces the system roots.
  std::optional<std::string> caPem;
  int db = 0;
  // A decision not answered within this time takes the fail policy.
  std::chrono::milliseconds timeout{20};

  // "redis://host:port/db" style, without credentials, for logs.
  std::string describe() const;
};

// Parses the setting: no options for the in-memory store ("" or "memory"), a failure for
// a malformed value. The password comes from the URL, else `password`.
base::Result<std::optional<RedisStoreOptions>> ParseUsageStoreUrl(std::string_view text, std::string_view password);

}  // namespace velquor::usage
