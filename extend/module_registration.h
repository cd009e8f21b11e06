// Hand-over of the module's registration record to the host.
//
// The library's load-time code (linux/module_registration_linux.cc, win/module_registration_win.cc)
// calls registerModule while the library is being loaded, before the host asks for its exports.
#pragma once

// Hands the module's record to the host; called once, while the library is loaded.
void registerModule();
