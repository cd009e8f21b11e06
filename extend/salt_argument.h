// The salt of an identifier call, as the class's methods take it from their one argument.
//
// The synchronous methods and their promise form convert the argument with this one function,
// so that a salt gives the same bytes, and so the same identifier, whichever form is called.
#pragma once

#include <v8.h>

#include <string>

// Returns the UTF-8 text of `value`'s string conversion up to its first NUL, a lone surrogate in
// its three-byte form on every V8; empty when the conversion fails (a throwing toString, a
// symbol). Runs on the thread of `isolate`; throws std::bad_alloc when memory runs out.
std::string convertSaltArgument(v8::Isolate* isolate, v8::Local<v8::Value> value);
