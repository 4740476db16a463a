// The service's log read back record by record: every line must be a record of the log's format
// that the service wrote itself, so that no text from a peer passes for one.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace test_support {

namespace detail {

inline bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The line's time and level ("2026-01-01 12:00:00.000  INFO "); the rest of the line after them,
// or false when the line does not start so.
inline bool strip_time_and_level(std::string_view line, std::string_view& rest) {
  constexpr std::string_view UNKNOWN_TIME = "<unknown time>";
  std::size_t at = 0;
  if (line.starts_with(UNKNOWN_TIME)) {
    at = UNKNOWN_TIME.size();
  } else {
    constexpr std::string_view SHAPE = "dddd-dd-dd dd:dd:dd.ddd";
    if (line.size() < SHAPE.size()) return false;
    for (std::size_t i = 0; i < SHAPE.size(); ++i) {
      const bool ok = SHAPE[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                                      : line[i] == SHAPE[i];
      if (!ok) return false;
    }
    at = SHAPE.size();
  }
  if (line.size() < at + 7 || line[at] != ' ' || line[at + 6] != ' ') return false;
  const std::string_view level = line.substr(at + 1, 5);
  if (level != "TRACE" && level != "DEBUG" && level != " INFO" && level != " WARN" &&
      level != "ERROR") {
    return false;
  }
  rest = line.substr(at + 7);
  return true;
}

// The text of a record: after "pid tid file:line " of the service's own records (the process id
// must be `pid`), or after the name of a library underneath ("sqlite: ", "protobuf: ").
inline bool record_text(std::string_view rest, pid_t pid, std::string_view& text) {
  for (std::string_view library : {"sqlite: ", "protobuf: "}) {
    if (rest.starts_with(library)) {
      text = rest.substr(library.size());
      return true;
    }
  }
  std::vector<std::string_view> parts;
  for (int i = 0; i < 3; ++i) {
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) return false;
    parts.push_back(rest.substr(0, space));
    rest.remove_prefix(space + 1);
  }
  if (parts[0] != std::to_string(pid) || !digits(parts[1])) return false;
  const std::size_t colon = parts[2].rfind(':');
  if (colon == std::string_view::npos || colon == 0 || !digits(parts[2].substr(colon + 1))) {
    return false;
  }
  for (char c : parts[2].substr(0, colon)) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_' && c != '.' && c != '-') {
      return false;
    }
  }
  text = rest;
  return true;
}

// Records whose text goes on, on the next line, with one line of JSON: the rendering of a frame
// read, or of a portal reply.
inline bool continues_with_json(std::string_view text) {
  return (text.starts_with("[IPC] Received message: ") && text.ends_with(" bytes:")) ||
         (text.starts_with("Response from ") && text.ends_with(" bytes):"));
}

inline std::string visible(std::string_view line) {
  std::string out;
  for (char c : line.substr(0, 240)) {
    if (c == '\r') {
      out += "<CR>";
    } else {
      out += c;
    }
  }
  if (line.size() > 240) out += "...";
  return out;
}

}  // namespace detail

// Whether every line of `log` is a record of the service's log: the time and the level, then the
// process id (`pid`), thread id, source file and line of the service's own records, or the name
// of a library underneath; a record that renders a frame or a portal reply ends with ":" and goes
// on with exactly one more line, its JSON text (or a placeholder in angle brackets). No line holds
// a carriage return.
inline ::testing::AssertionResult holds_only_records(const std::string& log, pid_t pid) {
  std::vector<std::string> bad;
  std::size_t count = 0;
  bool json_next = false;
  std::size_t from = 0;
  while (from < log.size()) {
    std::size_t end = log.find('\n', from);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + from, end - from);
    from = end + 1;
    ++count;
    if (line.find('\r') != std::string_view::npos) {
      bad.push_back("carriage return: " + detail::visible(line));
      json_next = false;
      continue;
    }
    if (json_next) {
      json_next = false;
      const bool placeholder = line.starts_with("<") && line.ends_with(">");
      if (!placeholder && !nlohmann::json::accept(line)) {
        bad.push_back("not the JSON text of the record before: " + detail::visible(line));
      }
      continue;
    }
    std::string_view rest;
    std::string_view text;
    if (!detail::strip_time_and_level(line, rest) || !detail::record_text(rest, pid, text)) {
      bad.push_back("not a record of the service: " + detail::visible(line));
      continue;
    }
    json_next = detail::continues_with_json(text);
  }
  if (bad.empty()) return ::testing::AssertionSuccess() << count << " lines, all records";
  auto failure = ::testing::AssertionFailure();
  failure << bad.size() << " of " << count << " lines are no record of the service:";
  for (std::size_t i = 0; i < bad.size() && i < 12; ++i) failure << "\n  " << bad[i];
  return failure;
}

}  // namespace test_support
