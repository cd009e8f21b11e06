// Standard output on Windows: each narrow line as one operation on the runtime's narrow stream.
//
// The stream stays in text mode, so the line feed reaches the console, pipe or file as CR LF.
// Handing the runtime the text and its line end together, then flushing, lets the line leave in
// one WriteFile even where the host has left standard output unbuffered.
#include <cstdio>
#include <cstring>
#include <iostream>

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
  char line[512];
  if (text.size() < sizeof line) {
    std::memcpy(line, text.data(), text.size());
    line[text.size()] = '\n';
    std::cout.write(line, static_cast<std::streamsize>(text.size() + 1));
  } else {
    // A long line leaves in the runtime's own pieces anyway; no copy of it is made.
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size())).put('\n');
  }
  std::cout.flush();
  // A full pipe or a closed stream must not silence every later line.
  if (!std::cout) {
    if (callDepth > 0) lineLost = true;
    std::cout.clear();
  }
  std::clearerr(stdout);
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
