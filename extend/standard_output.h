// How a line reaches the process's standard output, which the host owns and shares with us.
//
// Declared once here and defined per platform: on Linux straight to file descriptor 1 (which the
// host may have made non-blocking), on Windows through the runtime's text-mode streams.
#pragma once

#include <string_view>

// Writes `text` and a line feed to standard output in one operation, after anything the host has
// left in C stdio's buffer; the line goes out whole or not at all, and failures are ignored.
void writeStandardOutputLine(std::string_view text);

// While one lives, the lines its thread writes belong to one call: what the platform must learn
// of the host before a write (on Linux, whether SIGPIPE is ignored) is asked once for all of them.
class StandardOutputBatch {
 public:
  StandardOutputBatch();
  ~StandardOutputBatch();
  StandardOutputBatch(const StandardOutputBatch&) = delete;
  StandardOutputBatch& operator=(const StandardOutputBatch&) = delete;
};
