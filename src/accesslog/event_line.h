// One access-log event as a single JSON line, built by hand into a caller's buffer so that
// a sink can reuse one buffer for a whole batch without per-event allocation.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "accesslog/request_event.h"

namespace velquor::accesslog {

// Appends the event as one JSON object with a fixed key order, ended by "}\n".
void AppendEventLine(std::string& out, const RequestEvent& e);

// Appends s as a quoted JSON string. Invalid UTF-8 bytes become U+FFFD one byte at a time;
// U+2028/U+2029 are escaped; "<", ">", "&", "/" and DEL are kept as they are.
void AppendJsonText(std::string& out, std::string_view s);

// Appends v in plain decimal (never an exponent) with the fewest digits that read back to
// the same double; -0 stays "-0". NaN and the infinities are written as 0.
void AppendPlainFloat(std::string& out, double v);

// Appends t in UTC as YYYY-MM-DDTHH:MM:SS.mmmZ, milliseconds truncated (floor), unquoted.
void AppendTimestamp(std::string& out, std::chrono::system_clock::time_point t);

}  // namespace velquor::accesslog
