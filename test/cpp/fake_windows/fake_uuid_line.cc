// The UUID line of the Windows procedure's tests: its UTF-8 text through the module's own line
// writer, as the Linux add-on writes it.
//
// Windows sends the line through the runtime's wide stream (extend/win/uuid_line_win.cc); glibc
// silently drops narrow output once wide output has gone to a stream, so the tests keep to one.
#include "diagnostic_output.h"
#include "hardware_values.h"

void writeUuidLine(std::string_view uuid) {
  writeLine(uuid);
}
