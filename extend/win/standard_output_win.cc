// Standard output on Windows: each line as one operation on the C runtime's stdout.
//
// The stream stays in text mode, so the line feed reaches the console, pipe or file as CR LF.
// Handing the runtime the text and its line end together, then flushing, lets the line leave in
// one WriteFile even where the host has left standard output unbuffered. The C stream is what the
// C++ streams write through too, so lines keep their order with anything else of the process's
// runtime, and the module needs no C++ runtime DLL for them. The UUID line has always left as
// wide characters; the runtime keeps narrow and wide output in order on one stream.
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "../standard_output.h"
#include "windows_api.h"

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

void writeUuidLine(std::string_view uuid) {
  if (linesDropped) return;
  // The UUID is ASCII; a UUID and the fallback fit. A longer or unconvertible text loses only its
  // own line, never the identifier.
  WideChar line[256];
  const int units =
      uuid.empty() ? 0
                   : MultiByteToWideChar(CP_ACP, 0, uuid.data(), static_cast<int>(uuid.size()),
                                         line, static_cast<int>(sizeof line / sizeof line[0]) - 1);
  bool written = uuid.empty() || units > 0;
  if (written) {
    line[units] = L'\n';
    std::FILE* const out = stdout;
    // In text mode each unit leaves converted to the current code page. They go in one at a time,
    // as the C++ wide streams hand them over; a unit the runtime cannot convert ends the line
    // there, as it ends a wide stream's write. One flush lets the line leave in one WriteFile.
    int i = 0;
    while (i <= units && std::fputwc(line[i], out) != WEOF) ++i;
    written = std::fflush(out) == 0 && i > units;
    std::clearerr(out);
  }
  if (!written && callDepth > 0) lineLost = true;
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
