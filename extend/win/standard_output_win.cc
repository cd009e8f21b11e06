// Standard output on Windows: each narrow line as one operation on the C runtime's stdout.
//
// The stream stays in text mode, so the line feed reaches the console, pipe or file as CR LF.
// Handing the runtime the text and its line end together, then flushing, lets the line leave in
// one WriteFile even where the host has left standard output unbuffered. The C stream is what the
// C++ streams write through too, so lines keep their order with anything else of the process's
// runtime, and the module needs no C++ runtime DLL for them.
#include <cstdio>
#include <cstring>

#include "../standard_output.h"

namespace {

// How many calls the thread has open, whether a line of theirs failed to go out, and whether the
// innermost one drops its lines.
thread_local int callDepth = 0;
thread_local bool lineLost = false;
thread_local bool linesDropped = false;

}  // namespace

void writeStandardOutputLine(std::string_view text) {
  if (linesDropped) return;
  std::FILE* const out = stdout;
  bool written;
  char line[512];
  if (text.size() < sizeof line) {
    std::memcpy(line, text.data(), text.size());
    line[text.size()] = '\n';
    written = std::fwrite(line, 1, text.size() + 1, out) == text.size() + 1;
  } else {
    // A long line leaves in the runtime's own pieces anyway; no copy of it is made.
    written = std::fwrite(text.data(), 1, text.size(), out) == text.size() &&
              std::fputc('\n', out) != EOF;
  }
  // Flushed even after a failed write: the runtime then drops what its buffer still holds, so a
  // lost line never reappears in front of a later one.
  written = std::fflush(out) == 0 && written;
  if (!written && callDepth > 0) lineLost = true;
  // A full pipe or a closed stream must not silence every later line.
  std::clearerr(out);
}

bool callLinesDropped() {
  return linesDropped;
}

// The runtime's streams raise no signal: there is nothing to learn once per call.
StandardOutputCall::StandardOutputCall(Diagnostics diagnostics) : enclosingDropped_(linesDropped) {
  if (callDepth++ == 0) lineLost = false;
  linesDropped = diagnostics == Diagnostics::dropped;
}

StandardOutputCall::~StandardOutputCall() {
  linesDropped = enclosingDropped_;
  --callDepth;
}

bool StandardOutputCall::everyLineWritten() const {
  return !lineLost;
}
