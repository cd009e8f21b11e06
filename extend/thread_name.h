// The name a thread of the module's own shows in the system's tools (top -H, a debugger).
//
// Declared once here and defined per platform; a platform without thread names ignores it.
#pragma once

// Names the calling thread; `name` is ASCII, at most 15 characters. Failures are ignored.
void nameCurrentThread(const char* name);
