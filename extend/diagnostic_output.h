// The diagnostic lines that the identifier methods write to standard output.
//
// Lines carry no prefix or label and go out as soon as they are written, each as one piece (its
// text and its line end together), so that a host that shares the stream sees them in call order
// and never a line cut short or run into the next. A failed write loses only its own line.
#pragma once

#include <string_view>

// Writes `text` and a line feed to standard output as one line.
void writeLine(std::string_view text);

// Writes `code` in signed decimal and a line feed to standard output as one line.
void writeResultCodeLine(int code);
