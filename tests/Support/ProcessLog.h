// Reading the process log back in tests, and keeping its levels.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "Common.Log.h"

namespace kz::testing {

// Everything the process log has written so far.
inline std::string ProcessLogText() {
  Log()->Save();
  std::ostringstream text;
  text << std::ifstream(Log()->FileName(), std::ios::binary).rdbuf();
  return text.str();
}

// The text the process log writes from now on: Added() after the calls.
class TProcessLogTail {
 public:
  TProcessLogTail() : fStart(ProcessLogText().size()) {}
  std::string Added() const { return ProcessLogText().substr(fStart); }

 private:
  std::size_t fStart;
};

inline int Occurrences(const std::string& text, const std::string& part) {
  int count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Sets the process log's levels (after the first Log() call, which reads the
// configured ones) and puts the previous ones back at the end of its scope.
class TLogLevelsScope {
 public:
  explicit TLogLevelsScope(TLogLevels levels) {
    Log();
    fSaved = TLog::LogLevel();
    TLog::SetLogLevel(levels);
  }
  ~TLogLevelsScope() { TLog::SetLogLevel(fSaved); }
  TLogLevelsScope(const TLogLevelsScope&) = delete;
  TLogLevelsScope& operator=(const TLogLevelsScope&) = delete;

 private:
  TLogLevels fSaved;
};

}  // namespace kz::testing
