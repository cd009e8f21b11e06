// Node.js's ERR_INVALID_ARG_TYPE error, as the binding throws it for an option
// (invalid_arg_type.cc).
#pragma once

#include <v8.h>

// Throws a TypeError with code ERR_INVALID_ARG_TYPE: 'The "<name>" property must be <expected>.'
// and what `value` is, as promises.js words it (util.inspect's text, reached through the host or
// the `module` object the library was loaded with); nothing is thrown when working out the text
// threw first (that exception is then pending).
void throwInvalidArgType(v8::Isolate* isolate, v8::Local<v8::Context> context,
                         v8::Local<v8::Value> module, const char* name, const char* expected,
                         v8::Local<v8::Value> value);
