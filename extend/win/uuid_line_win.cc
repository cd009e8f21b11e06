// The UUID line, through the runtime's wide standard output stream.
//
// msvcrt keeps narrow, formatted and wide output in order on one handle, and its text mode turns
// each line feed into CR LF. The text and its line end are handed over as one operation, then
// flushed, so that the line leaves in one WriteFile.
#include <cstdio>
#include <iostream>

#include "../hardware_values.h"
#include "../standard_output.h"
#include "windows_api.h"

void writeUuidLine(std::string_view uuid) {
  // The wide stream bypasses writeStandardOutputLine, so it honours a quiet call itself.
  if (callLinesDropped()) return;
  // The UUID is ASCII; a UUID and the fallback fit. A longer or unconvertible text loses only its
  // own line, never the identifier.
  WideChar line[256];
  const int units =
      uuid.empty() ? 0
                   : MultiByteToWideChar(CP_ACP, 0, uuid.data(), static_cast<int>(uuid.size()),
                                         line, static_cast<int>(sizeof line / sizeof line[0]) - 1);
  if (!uuid.empty() && units <= 0) return;
  line[units] = L'\n';
  std::wcout.write(line, static_cast<std::streamsize>(units + 1));
  std::wcout.flush();
  if (!std::wcout) std::wcout.clear();
  std::clearerr(stdout);
}
