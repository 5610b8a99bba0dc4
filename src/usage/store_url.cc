/*
 * Turns the usage store setting into connection options and prints such options back without
 * credentials. The parser peels the text from the outside in: scheme, then userinfo up to the last
 * '@', then the database after the first '/', then the comma-separated hosts, each handed to a
 * node parser. That helper reports by string, where an empty one means success, and the caller
 * wraps its reason together with the accepted forms.
 */
#include "base/text.h"
#include "usage/store_url.h"

#include <charconv>

namespace velquor::usage {

namespace {

bool parsePort(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text ("6379x" stops at the x); "70000" fits an int and falls to
  // the range check, while a number too long for int sets ec.
  return ec == std::errc() && end == text.data() + text.size() && value >= 1 && value <= 65535;
}

// "host:port", "host" (port 6379), "[v6]:port" or "[v6]".
std::string parseNode(std::string_view text, StoreNode& node) {
  if (text.empty()) return "a host is missing";
  std::string_view host, port;
  if (text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return "unclosed [ in host \"" + std::string(text) + "\"";
    // For "[::1]:6380" the bracket closes at index 4, so the host is the 3 characters "::1" and
    // the rest is ":6380".
    host = text.substr(1, close - 1);
    auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return "unexpected text after ] in \"" + std::string(text) + "\"";
      port = rest.substr(1);
    }
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      host = text;
    } else {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
    }
  }
  if (host.empty()) return "a host is missing";
  // The cast keeps bytes above 0x7F from comparing as negative, and so as control characters,
  // where char is signed.
  for (char c : host)
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '@' || c == '?' || c == '#')
      return "invalid host \"" + std::string(host) + "\"";
  // Also reached by "host:" with nothing after the colon.
  if (port.empty()) port = "6379";
  // Not echoed: a URL missing its "@host" puts the password here.
  if (!parsePort(port)) return "invalid port (a number from 1 to 65535 expected)";
  node.host = std::string(host);
  node.port = std::string(port);
  return {};
}

}  // namespace

std::string RedisStoreOptions::describe() const {
  std::string out = tls ? "rediss" : "redis";
  if (cluster) out += "+cluster";
  out += "://";
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i) out += ',';
    // Nodes are stored without brackets, so they go back on here; otherwise "::1" with port 6380
    // would print as "::1:6380".
    const bool v6 = nodes[i].host.find(':') != std::string::npos;
    out += v6 ? "[" + nodes[i].host + "]" : nodes[i].host;
    out += ':' + nodes[i].port;
  }
  if (db) out += '/' + std::to_string(db);
  return out;
}

base::Result<std::optional<RedisStoreOptions>> ParseUsageStoreUrl(std::string_view text, std::string_view password) {
  if (text.empty() || text == "memory") return std::optional<RedisStoreOptions>();
  auto fail = [](const std::string& why) {
    return base::fail("invalid usage store: " + why +
           " (expected memory, redis://[user:password@]host:port[/db], rediss://… or "
           "redis+cluster://host:port,host:port,…)");
  };
  RedisStoreOptions o;
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return fail("no scheme");
  const std::string_view scheme = text.substr(0, sep);
  if (scheme == "redis") {
  } else if (scheme == "rediss") {
    o.tls = true;
  } else if (scheme == "redis+cluster") {
    o.cluster = true;
  } else if (scheme == "rediss+cluster") {
    o.tls = o.cluster = true;
  } else {
    return fail("unknown scheme \"" + std::string(scheme) + "\"");
  }
  std::string_view rest = text.substr(sep + 3);
  if (auto q = rest.find_first_of("?#"); q != std::string_view::npos) return fail("query or fragment not supported");
  // Splitting at the last '@' lets a password hold a raw one: "u:p@ss@h:1" has the userinfo
  // "u:p@ss".
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    std::string_view user = userinfo, pass;
    bool hasPass = false;
    if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
      user = userinfo.substr(0, colon);
      pass = userinfo.substr(colon + 1);
      hasPass = true;
    }
    // Decoding comes after the splits, so an escaped ':' or '@' is not taken for a separator.
    if (!base::percentDecode(user, o.user)) return fail("broken %-escape in the user");
    if (hasPass && !base::percentDecode(pass, o.password)) return fail("broken %-escape in the password");
    // "redis://password@host" is a common shorthand for a password without a user.
    if (!hasPass && !o.user.empty()) {
      o.password = std::move(o.user);
      // A moved-from string has an unspecified value, hence the explicit clear.
      o.user.clear();
    }
  }
  std::string_view hosts = rest, db;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    hosts = rest.substr(0, slash);
    db = rest.substr(slash + 1);
  }
  if (!db.empty()) {
    auto [end, ec] = std::from_chars(db.data(), db.data() + db.size(), o.db);
    // "1/2" stops at the slash and is refused; a bare trailing "/" never gets here and keeps
    // database 0.
    if (ec != std::errc() || end != db.data() + db.size() || o.db < 0)
      return fail("invalid database number \"" + std::string(db) + "\"");
    if (o.cluster && o.db != 0) return fail("a cluster has database 0 only");
  }
  while (true) {
    auto comma = hosts.find(',');
    StoreNode node;
    // Without a comma, substr(0, npos) takes all that is left. A trailing comma leaves an empty
    // last host, which is an error.
    if (auto err = parseNode(hosts.substr(0, comma), node); !err.empty()) return fail(err);
    o.nodes.push_back(std::move(node));
    if (comma == std::string_view::npos) break;
    hosts = hosts.substr(comma + 1);
  }
  if (!o.cluster && o.nodes.size() > 1) return fail("several hosts need redis+cluster://");
  if (o.password.empty()) o.password = std::string(password);
  return std::optional<RedisStoreOptions>(std::move(o));
}

}  // namespace velquor::usage
