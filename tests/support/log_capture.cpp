/*
 * Swaps std::cout's stream buffer for an ostringstream while the object lives and restores the
 * saved buffer on destruction.
 */
#include "tests/support/log_capture.h"

#include <iostream>

#include "tests/support/log_lines.h"

LogCapture::LogCapture() : previous_(std::cout.rdbuf(buffer_.rdbuf())) {}

LogCapture::~LogCapture() { std::cout.rdbuf(previous_); }

std::string LogCapture::text() const { return buffer_.str(); }

std::vector<std::string> LogCapture::messages() const { return wholeLogMessages(text()); }

void LogCapture::clear() { buffer_.str(""); }
