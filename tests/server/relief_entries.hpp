#pragma once
// The relief passes' entries in a standard log: what they say was closed, when
// they were written, and the log without them.

#include <cstddef>
#include <regex>
#include <string>
#include <vector>

namespace testing_support {

struct ReliefEntries {
  std::vector<std::string> lines; // each entry, without its timestamp
  std::vector<std::string> times; // each entry's timestamp
  // Summed over every entry: its own pass, and the passes it says were held back.
  std::size_t idle = 0;
  std::size_t heads = 0;
  std::size_t bodies = 0;
  std::string rest; // the log without these entries
  std::size_t total() const { return idle + heads + bodies; }
};

inline ReliefEntries reliefEntries(const std::string& log) {
  static const std::regex entry(R"((\d{4,}/\d\d/\d\d \d\d:\d\d:\d\d) (closed .*))");
  static const std::regex count(R"((\d[\d,]*) (idle connection|stalled partial head|slow bod))");
  ReliefEntries out;
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t end = log.find('\n', at);
    end = end == std::string::npos ? log.size() : end + 1;
    const std::string line = log.substr(at, end - at);
    const std::string text = line.ends_with('\n') ? line.substr(0, line.size() - 1) : line;
    std::smatch m;
    if (std::regex_match(text, m, entry)) {
      out.times.push_back(m[1]);
      out.lines.push_back(m[2]);
      const std::string said = m[2];
      for (std::sregex_iterator i(said.begin(), said.end(), count), e; i != e; ++i) {
        std::string digits = (*i)[1];
        std::erase(digits, ',');
        const std::size_t n = std::stoul(digits);
        const std::string kind = (*i)[2];
        if (kind == "idle connection") out.idle += n;
        else if (kind == "stalled partial head") out.heads += n;
        else out.bodies += n;
      }
    } else {
      out.rest += line;
    }
    at = end;
  }
  return out;
}

} // namespace testing_support
