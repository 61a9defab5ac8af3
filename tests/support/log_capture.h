// Test helper: the log lines `logm` writes while a test runs, taken from standard output.
#pragma once

#include <iosfwd>
#include <sstream>
#include <string>
#include <vector>

// Sends standard output to a buffer of its own while it lives and puts back the buffer it found
// on destruction (captures nest). Whatever writes to standard output meanwhile is captured, from
// any thread; read it once those threads are done.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far, time stamps included.
  std::string text() const;
  // The messages written so far, without their time stamps; a message keeps the line breaks of
  // its own (see wholeLogMessages).
  std::vector<std::string> messages() const;
  // Forgets what was written so far, e.g. between the cases of a table.
  void clear();

 private:
  std::ostringstream buffer_;
  std::streambuf* previous_;
};
