// What an identifier call takes from JavaScript and what it hands back (call_values.cc).
//
// The synchronous methods and their promise form convert with these same functions, so that a
// salt gives the same bytes, and so the same identifier, and the result the same string,
// whichever form is called.
#pragma once

#include <v8.h>

#include <string>

// Returns the UTF-8 text of `value`'s string conversion up to its first NUL, a lone surrogate in
// its three-byte form on every V8; empty when the conversion fails (a throwing toString, a
// symbol). Runs on the thread of `isolate`; throws std::bad_alloc when memory runs out.
std::string convertSaltArgument(v8::Isolate* isolate, v8::Local<v8::Value> value);

// Returns `identifier` (empty or hex digits) as a string of its one-byte characters; empty when
// the host cannot make one.
v8::MaybeLocal<v8::String> identifierString(v8::Isolate* isolate, const std::string& identifier);
