#include "auth/member_scan.h"

// Boost.JSON's SAX parser, compiled into this file: it reads strings and numbers in place,
// several times faster than building the document.
#include <boost/json/src.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <cstdint>
#include <limits>

namespace velquor::auth {
namespace {

using Kind = ScannedMember::Kind;
using boost::json::error_code;
using boost::json::string_view;

// Numbers as the claims' parser reads them: an integer that fits 64 bits exactly, anything
// else as the nearest double; false for a number beyond a double's range.
bool numberOf(std::string_view text, double& out) {
  const char* end = text.data() + text.size();
  if (text.find_first_of(".eE") == std::string_view::npos) {
    std::int64_t i = 0;
    if (auto r = std::from_chars(text.data(), end, i); r.ec == std::errc() && r.ptr == end) {
      out = static_cast<double>(i);
      return true;
    }
    std::uint64_t u = 0;
    if (auto r = std::from_chars(text.data(), end, u); r.ec == std::errc() && r.ptr == end) {
      out = static_cast<double>(u);
      return true;
    }
  }
  auto r = std::from_chars(text.data(), end, out);
  return r.ec == std::errc() && r.ptr == end;
}

class Handler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  Handler(std::span<ScannedMember> members, int maxDepth) : members_(members), maxDepth_(maxDepth) {}

  bool rootObject = false;
  bool tooDeep = false;
  std::size_t memberCount = 0;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return start(false); }
  bool on_array_begin(error_code&) { return start(true); }
  bool on_object_end(std::size_t, error_code&) {
    --open_;
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    if (open_ == 2) collecting_ = nullptr;
    --open_;
    return true;
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    noteDepth();
    if (open_ == 1) {
      ++memberCount;
      current_ = find(whole(s));
    }
    part_.clear();
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    noteDepth();
    if (open_ == 2 && collecting_) {
      collecting_->strings.emplace_back(whole(s));
    } else if (open_ == 1 && current_) {
      current_->strings.clear();
      current_->kind = Kind::string;
      current_->text.assign(whole(s));
      current_ = nullptr;
    } else {
      scalarValue();
    }
    part_.clear();
    return true;
  }
  bool on_number_part(string_view s, error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t, string_view s, error_code&) { return number(s); }
  bool on_uint64(std::uint64_t, string_view s, error_code&) { return number(s); }
  bool on_double(double, string_view s, error_code&) { return number(s); }
  bool on_bool(bool b, error_code&) {
    return scalar([b](ScannedMember& m) {
      m.kind = Kind::boolean;
      m.flag = b;
    });
  }
  bool on_null(error_code&) {
    return scalar([](ScannedMember& m) { m.kind = Kind::null; });
  }
  bool on_comment_part(string_view, error_code&) { return false; }  // comments are not JSON
  bool on_comment(string_view, error_code&) { return false; }

 private:
  // The whole text of a key, string or number that may have come in parts.
  std::string_view whole(string_view last) {
    if (part_.empty()) return {last.data(), last.size()};
    part_.append(last.data(), last.size());
    return part_;
  }
  ScannedMember* find(std::string_view name) {
    for (auto& m : members_)
      if (m.name == name) return &m;
    return nullptr;
  }
  // A key or value inside more containers than allowed.
  void noteDepth() {
    if (open_ > maxDepth_) tooDeep = true;
  }
  // A value that is not a string inside an array being collected spoils it.
  void scalarValue() {
    if (open_ == 2 && collecting_) {
      collecting_->kind = Kind::other;
      collecting_ = nullptr;
    }
  }
  template <class Assign>
  bool scalar(Assign assign) {
    noteDepth();
    if (open_ == 1 && current_) {
      current_->strings.clear();
      assign(*current_);
      current_ = nullptr;
    } else {
      scalarValue();
    }
    return true;
  }
  bool number(string_view last) {
    double value = 0;
    const bool inRange = numberOf(whole(last), value);
    part_.clear();
    if (!inRange) return false;
    return scalar([value](ScannedMember& m) {
      m.kind = Kind::number;
      m.number = value;
    });
  }
  bool start(bool array) {
    noteDepth();
    if (open_ == 0) {
      rootObject = !array;
    } else if (open_ == 1 && current_) {
      current_->strings.clear();
      current_->kind = array ? Kind::strings : Kind::other;
      if (array) collecting_ = current_;
      current_ = nullptr;
    } else if (open_ == 2 && collecting_) {
      collecting_->kind = Kind::other;
      collecting_ = nullptr;
    }
    ++open_;
    return true;
  }

  std::span<ScannedMember> members_;
  int maxDepth_;
  ScannedMember* current_ = nullptr;     // the member whose value comes next
  ScannedMember* collecting_ = nullptr;  // the member whose array of strings is being read
  int open_ = 0;                         // containers open
  std::string part_;                     // the parts read so far of a key, string or number
};

}  // namespace

bool scanMembers(std::string_view text, std::span<ScannedMember> members, int maxDepth, bool& hasMembers) {
  boost::json::parse_options options;
  options.max_depth = static_cast<std::size_t>(maxDepth) + 2;  // past it, the scan is refused anyway
  boost::json::basic_parser<Handler> parser(options, members, maxDepth);
  error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  const Handler& h = parser.handler();
  hasMembers = h.memberCount > 0;
  return !ec && used == text.size() && parser.done() && h.rootObject && !h.tooDeep;
}

}  // namespace velquor::auth
