// The UUID line, written as wide characters to the C runtime's stdout.
//
// The runtime keeps narrow and wide output in order on one stream; in text mode each wide
// character leaves converted to the current code page and each line feed as CR LF. The units go
// in one at a time, as the C++ wide streams hand them over, into the stream's buffer, then one
// flush lets the line leave in one WriteFile.
#include <cstdio>
#include <cwchar>

#include "../hardware_values.h"
#include "../standard_output.h"
#include "windows_api.h"

void writeUuidLine(std::string_view uuid) {
  // The wide line bypasses writeStandardOutputLine, so it honours a quiet call itself.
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
  std::FILE* const out = stdout;
  // A unit the runtime cannot convert ends the line there, as it ends a wide stream's write.
  for (int i = 0; i <= units && std::fputwc(line[i], out) != WEOF; ++i) {
  }
  std::fflush(out);
  std::clearerr(out);
}
