// Running a shell command line from a test and keeping what it printed.
#pragma once

#include <cstdio>
#include <string>

namespace kivo::testing {

// The standard output of `command` (run by /bin/sh, so pipelines and
// redirections work); empty when it could not be run.
inline std::string command_output(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[65536];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

}  // namespace kivo::testing
