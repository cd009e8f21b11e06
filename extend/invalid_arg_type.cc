// Node.js's ERR_INVALID_ARG_TYPE TypeError for an option the binding refuses, in the same bytes
// promises.js gives for its own options.
//
// " Received ..." says what the value is; where promises.js shows it with util.inspect, so does
// this file, by calling util itself rather than copying its rules. util is reached through
// process.getBuiltinModule (Node.js 20.16 and 22.3 on), or else through the require of the module
// object the host loaded the library with, which every require of the library has. A host that
// gives neither (a hand-made process.dlopen on an older Node.js) gets the value's type alone.
// Texts are UTF-16, as JavaScript slices them.
#include "invalid_arg_type.h"

#include <cstdint>
#include <string>

namespace {

v8::Local<v8::String> newString(v8::Isolate* isolate, const char* text) {
  return v8::String::NewFromUtf8(isolate, text, v8::NewStringType::kNormal).ToLocalChecked();
}

using Text = std::u16string;

Text textOf(v8::Isolate* isolate, v8::Local<v8::String> string) {
  Text text(static_cast<std::size_t>(string->Length()), u'\0');
  auto* units = reinterpret_cast<std::uint16_t*>(text.data());
#if V8_MAJOR_VERSION > 13 || (V8_MAJOR_VERSION == 13 && V8_MINOR_VERSION >= 4)
  string->WriteV2(isolate, 0, static_cast<std::uint32_t>(text.size()), units);
#else
  string->Write(isolate, units, 0, static_cast<int>(text.size()), v8::String::NO_NULL_TERMINATION);
#endif
  return text;
}

Text asciiText(const char* ascii) {
  Text text;
  while (*ascii) text += static_cast<char16_t>(*ascii++);
  return text;
}

// target[name], as JavaScript reads it (a primitive target through its wrapper).
bool getProperty(v8::Isolate* isolate, v8::Local<v8::Context> context, v8::Local<v8::Value> target,
                 const char* name, v8::Local<v8::Value>* value) {
  v8::Local<v8::Object> object;
  return target->ToObject(context).ToLocal(&object) &&
         object->Get(context, newString(isolate, name)).ToLocal(value);
}

// `function`.call(receiver, argument); false with an exception pending.
bool callWith(v8::Local<v8::Context> context, v8::Local<v8::Value> function,
              v8::Local<v8::Value> receiver, v8::Local<v8::Value> argument,
              v8::Local<v8::Value>* result) {
  return function.As<v8::Function>()->Call(context, receiver, 1, &argument).ToLocal(result);
}

// util.inspect and util, or an empty inspect where this host gives no way to util; false with
// an exception pending.
bool findInspect(v8::Isolate* isolate, v8::Local<v8::Context> context, v8::Local<v8::Value> module,
                 v8::Local<v8::Value>* inspect, v8::Local<v8::Value>* util) {
  const v8::Local<v8::Value> name = newString(isolate, "util");
  v8::Local<v8::Value> process;
  v8::Local<v8::Value> getBuiltinModule;
  if (!getProperty(isolate, context, context->Global(), "process", &process) ||
      !getProperty(isolate, context, process, "getBuiltinModule", &getBuiltinModule)) {
    return false;
  }
  if (getBuiltinModule->IsFunction()) {
    if (!callWith(context, getBuiltinModule, process, name, util)) return false;
  } else if (module->IsObject()) {
    v8::Local<v8::Value> require;
    if (!getProperty(isolate, context, module, "require", &require)) return false;
    if (!require->IsFunction()) return true;
    if (!callWith(context, require, module, name, util)) return false;
  } else {
    return true;
  }
  if (!getProperty(isolate, context, *util, "inspect", inspect)) return false;
  if (!(*inspect)->IsFunction()) *inspect = v8::Local<v8::Value>();
  return true;
}

// util.inspect(value, { <option>: <setting> }) as text; false with an exception pending.
bool inspectAs(v8::Isolate* isolate, v8::Local<v8::Context> context, v8::Local<v8::Value> inspect,
               v8::Local<v8::Value> util, v8::Local<v8::Value> value, const char* option,
               v8::Local<v8::Value> setting, Text* shown) {
  v8::Local<v8::Object> options = v8::Object::New(isolate);
  if (options->Set(context, newString(isolate, option), setting).IsNothing()) return false;
  v8::Local<v8::Value> arguments[] = {value, options};
  v8::Local<v8::Value> result;
  v8::Local<v8::String> text;
  if (!inspect.As<v8::Function>()->Call(context, util, 2, arguments).ToLocal(&result) ||
      !result->ToString(context).ToLocal(&text)) {
    return false;
  }
  *shown = textOf(isolate, text);
  return true;
}

// " Received ...": what `value` (neither a boolean nor undefined) is, as promises.js says it.
bool describeReceived(v8::Isolate* isolate, v8::Local<v8::Context> context,
                      v8::Local<v8::Value> module, v8::Local<v8::Value> value, Text* received) {
  *received = asciiText(" Received ");
  if (value->IsNull()) {
    *received += asciiText("null");
    return true;
  }
  v8::Local<v8::String> text;
  if (value->IsFunction()) {
    v8::Local<v8::Value> name;
    if (!getProperty(isolate, context, value, "name", &name)) return false;
    *received += asciiText("function ");
    if (!name->BooleanValue(isolate)) {
      *received += asciiText("<anonymous>");
    } else if (name->ToString(context).ToLocal(&text)) {
      *received += textOf(isolate, text);
    } else {
      return false;
    }
    return true;
  }
  if (value->IsObject()) {
    // value.constructor && value.constructor.name: the property is read twice, as there.
    v8::Local<v8::Value> constructor;
    v8::Local<v8::Value> name;
    if (!getProperty(isolate, context, value, "constructor", &constructor)) return false;
    if (constructor->BooleanValue(isolate)) {
      if (!getProperty(isolate, context, value, "constructor", &constructor) ||
          !getProperty(isolate, context, constructor, "name", &name)) {
        return false;
      }
    }
    if (!name.IsEmpty() && name->BooleanValue(isolate)) {
      if (!name->ToString(context).ToLocal(&text)) return false;
      *received += asciiText("an instance of ") + textOf(isolate, text);
      return true;
    }
  }
  v8::Local<v8::Value> inspect;
  v8::Local<v8::Value> util;
  if (!findInspect(isolate, context, module, &inspect, &util)) return false;
  Text shown;
  if (value->IsObject()) {
    if (inspect.IsEmpty()) {
      *received += asciiText("an object");
      return true;
    }
    if (!inspectAs(isolate, context, inspect, util, value, "depth", v8::Integer::New(isolate, -1),
                   &shown)) {
      return false;
    }
    *received += shown;
    return true;
  }
  *received += asciiText("type ") + textOf(isolate, value->TypeOf(isolate));
  if (inspect.IsEmpty()) return true;
  if (!inspectAs(isolate, context, inspect, util, value, "colors", v8::False(isolate), &shown)) {
    return false;
  }
  if (shown.size() > 28) shown = shown.substr(0, 25) + asciiText("...");
  *received += asciiText(" (") + shown + u')';
  return true;
}

}  // namespace

void throwInvalidArgType(v8::Isolate* isolate, v8::Local<v8::Context> context,
                         v8::Local<v8::Value> module, const char* name, const char* expected,
                         v8::Local<v8::Value> value) {
  Text message = asciiText("The \"") + asciiText(name) + asciiText("\" property must be ") +
                 asciiText(expected) + u'.';
  Text received;
  if (!describeReceived(isolate, context, module, value, &received)) return;
  message += received;
  v8::Local<v8::String> text;
  if (!v8::String::NewFromTwoByte(isolate, reinterpret_cast<const std::uint16_t*>(message.data()),
                                  v8::NewStringType::kNormal, static_cast<int>(message.size()))
           .ToLocal(&text)) {
    return;
  }
  v8::Local<v8::Value> error = v8::Exception::TypeError(text);
  if (error.As<v8::Object>()
          ->Set(context, newString(isolate, "code"), newString(isolate, "ERR_INVALID_ARG_TYPE"))
          .IsNothing()) {
    return;
  }
  isolate->ThrowException(error);
}
