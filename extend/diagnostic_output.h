// The diagnostic lines that the identifier methods write to standard output.
//
// Lines carry no prefix or label and go out as soon as they are written, so that a host that
// shares the stream sees them in call order. A failed write loses only its own line.
#pragma once

#include <string_view>

#include "platform.h"

// Writes `text` and a line feed through the narrow standard output stream, flushed.
void writeLine(std::string_view text);

// Writes `code` in signed decimal and a line feed through formatted output, left unflushed.
void writeResultCodeLine(int code);

// Writes the NUL-terminated wide `text` and a line feed, flushed.
void writeWideLine(const WideChar* text);
