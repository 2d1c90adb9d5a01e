// The lines of a log file as its writers end them ("\r\n"), for the tests of
// both log files (the support library's and the token layer's). A last line
// without its end is marked "<unterminated>", so that a torn line fails
// whatever pattern it is matched against.
#pragma once

#include <string>
#include <vector>

namespace murk::testing {

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start) + "<unterminated>");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

}  // namespace murk::testing
