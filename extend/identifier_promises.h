// The promise form of the identifier methods, as each environment gets it from the add-on.
#pragma once

#include <v8.h>

// Places the hidden function that opens this environment's promise queue on `exports`.
void placePromiseQueue(v8::Isolate* isolate, v8::Local<v8::Context> context,
                       v8::Local<v8::Object> exports);
