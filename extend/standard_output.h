// How a line reaches the process's standard output, which the host owns and shares with us.
//
// Declared once here and defined per platform: on Linux straight to file descriptor 1 (blocking
// or not, whatever it is), on Windows through the runtime's text-mode streams.
#pragma once

#include <string_view>

// Writes `text` and a line feed to standard output, after anything the host has left in C stdio's
// buffer; the line goes out whole or not at all, a stalled reader is waited for only within a
// bound, and failures are ignored. Does nothing in a call that drops its lines.
void writeStandardOutputLine(std::string_view text);

// Writes `uuid` and a line feed as the UUID line, in the form the UUID line has always taken: on
// Windows as wide characters put one by one on the C runtime's stdout (`uuid` in the system code
// page), elsewhere as writeStandardOutputLine writes. Dropped, and counted when lost, as that
// function's lines are.
void writeUuidLine(std::string_view uuid);

// Whether a call's lines go to standard output or are dropped before standard output is touched.
enum class Diagnostics { written, dropped };

// While one lives, the lines its thread writes belong to one call: what the platform must learn
// before a write (on Linux, what fd 1 is, whether it blocks and whether the host ignores SIGPIPE)
// is asked once for all of them. A call that drops its lines asks nothing and writes nothing; the
// enclosing call's choice holds again once it ends.
class StandardOutputCall {
 public:
  explicit StandardOutputCall(Diagnostics diagnostics = Diagnostics::written);
  ~StandardOutputCall();
  // Whether every line written while this call lived went out whole (a dropped line is not lost).
  bool everyLineWritten() const;
  StandardOutputCall(const StandardOutputCall&) = delete;
  StandardOutputCall& operator=(const StandardOutputCall&) = delete;

 private:
  bool enclosingDropped_;
};
