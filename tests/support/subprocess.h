#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace treacle::testing {

// What a finished child process left behind.
struct ProcessResult {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = -1;  // exit status, or 128 + signal number
};

// Runs argv[0] with the arguments, its environment cleared of proxy settings,
// and waits for it to end (killing it after `timeoutMs`).
ProcessResult RunProcess(const std::vector<std::string>& argv, int timeoutMs = 10000);

// A child process that runs until the test stops it. Standard output and
// standard error are collected into files, readable at any time.
class Process {
 public:
  explicit Process(const std::vector<std::string>& argv);
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  std::string Out() const;
  std::string Err() const;
  // Waits until standard output or error holds `text`, up to `timeoutMs`.
  bool WaitForOutput(const std::string& text, int timeoutMs = 5000) const;
  // Sends `sig` and waits for the end; returns the exit status (or 128 + signal).
  int Signal(int sig, int timeoutMs = 10000);
  // Waits for the end without signalling; -1 on time-out.
  int Wait(int timeoutMs);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string outPath_, errPath_;
};

// The path of the program under test (from the environment, set by CTest).
std::string ProgramPath();

}  // namespace treacle::testing
