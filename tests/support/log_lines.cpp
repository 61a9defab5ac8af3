/*
 * Splits a log's text into messages by recognizing stamped lines, where each '0' of kStampForm
 * stands for a digit. logMessages keeps only the stamped lines, and wholeLogMessages joins
 * unstamped lines onto the message before them. linesNotStampedBetween returns lines whose stamps
 * fall outside a range. logHasInOrder looks for wanted messages in order.
 */
#include "tests/support/log_lines.h"

#include <algorithm>
#include <sstream>

namespace {

const std::string kStampForm = "0000-00-00 00:00:00 - ";

// kStampForm has 22 characters, so any shorter line is never stamped.
bool isStamped(const std::string& line) {
  if (line.size() < kStampForm.size()) return false;
  for (std::size_t i = 0; i < kStampForm.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kStampForm[i] == '0' ? !digit : line[i] != kStampForm[i]) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> logMessages(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    if (isStamped(line)) out.push_back(line.substr(kStampForm.size()));
  }
  return out;
}

std::vector<std::string> wholeLogMessages(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    if (isStamped(line)) {
      out.push_back(line.substr(kStampForm.size()));
    } else if (out.empty()) {
      out.push_back(line);
    } else {
      out.back() += "\n" + line;
    }
  }
  return out;
}

// Stamps have fixed-width digits, so comparing the first first.size() characters as strings
// follows time order; lines that are unstamped or out of range are kept, and empty lines are
// skipped.
std::vector<std::string> linesNotStampedBetween(const std::string& log, const std::string& first,
                                                const std::string& last) {
  std::vector<std::string> out;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    const std::string stamp = line.substr(0, first.size());
    if (!isStamped(line) || stamp < first || stamp > last) out.push_back(line);
  }
  return out;
}

::testing::AssertionResult logHasInOrder(const std::string& log,
                                         const std::vector<std::string>& wanted) {
  // Each search starts after the previous match, so other messages may come between, and a wanted
  // message listed twice must appear twice.
  const std::vector<std::string> lines = logMessages(log);
  auto at = lines.begin();
  for (const std::string& want : wanted) {
    at = std::find(at, lines.end(), want);
    if (at == lines.end()) {
      return ::testing::AssertionFailure() << "missing or out of order: \"" << want << "\"\n"
                                           << log;
    }
    ++at;
  }
  return ::testing::AssertionSuccess();
}
