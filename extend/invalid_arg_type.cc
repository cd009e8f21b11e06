// Node.js's ERR_INVALID_ARG_TYPE TypeError for an option the binding refuses, in the same bytes
// promises.js gives for its own options.
//
// " Received ..." says what the value is as util.inspect shows it; a native class has no util to
// call on every host it runs in, so the few forms an option's value can take are written out
// here. Texts are UTF-16, as JavaScript slices them.
#include "invalid_arg_type.h"

#include <cmath>
#include <cstdint>
#include <string>

namespace {

v8::Local<v8::String> newString(v8::Isolate* isolate, const char* text) {
  return v8::String::NewFromUtf8(isolate, text, v8::NewStringType::kNormal).ToLocalChecked();
}

using Text = std::u16string;

Text textOf(v8::Isolate* isolate, v8::Local<v8::String> string, int limit) {
  const int length = string->Length() < limit ? string->Length() : limit;
  Text text(static_cast<std::size_t>(length), u'\0');
  auto* units = reinterpret_cast<std::uint16_t*>(text.data());
#if V8_MAJOR_VERSION > 13 || (V8_MAJOR_VERSION == 13 && V8_MINOR_VERSION >= 4)
  string->WriteV2(isolate, 0, static_cast<std::uint32_t>(length), units);
#else
  string->Write(isolate, units, 0, length, v8::String::NO_NULL_TERMINATION);
#endif
  return text;
}

Text asciiText(const char* ascii) {
  Text text;
  while (*ascii) text += static_cast<char16_t>(*ascii++);
  return text;
}

// util.inspect looks at no more of a string than this.
constexpr int kInspectedStringLength = 10000;

// One string as util.inspect quotes it: in single quotes, or in double quotes when it holds a
// single quote, or in backticks when it holds both (and no backtick or "${"), with controls,
// backslashes, the quote itself and lone surrogates escaped.
Text quoted(const Text& text) {
  const auto holds = [&](const char16_t* part) { return text.find(part) != Text::npos; };
  char16_t quote = u'\'';
  if (holds(u"'")) {
    if (!holds(u"\"")) {
      quote = u'"';
    } else if (!holds(u"`") && !holds(u"${")) {
      quote = u'`';
    }
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr char kLowerHex[] = "0123456789abcdef";
  Text out(1, quote);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit == u'\b' || unit == u'\t' || unit == u'\n' || unit == u'\f' || unit == u'\r') {
      out += u'\\';
      out += unit == u'\b'   ? u'b'
             : unit == u'\t' ? u't'
             : unit == u'\n' ? u'n'
             : unit == u'\f' ? u'f'
                             : u'r';
    } else if (unit < 0x20 || (unit >= 0x7F && unit <= 0x9F)) {
      out += u"\\x";
      out += static_cast<char16_t>(kHex[unit >> 4]);
      out += static_cast<char16_t>(kHex[unit & 0xF]);
    } else if (unit == u'\\' || (unit == u'\'' && quote == u'\'')) {
      out += u'\\';
      out += unit;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      if (unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        out += unit;
        out += text[++i];
      } else {
        out += u"\\u";
        for (int shift = 12; shift >= 0; shift -= 4) {
          out += static_cast<char16_t>(kLowerHex[(unit >> shift) & 0xF]);
        }
      }
    } else {
      out += unit;
    }
  }
  return out + quote;
}

// util.inspect(value, { colors: false }) of a string, number, bigint or symbol.
bool inspectPrimitive(v8::Isolate* isolate, v8::Local<v8::Context> context,
                      v8::Local<v8::Value> value, Text* shown) {
  if (value->IsString()) {
    const Text text = textOf(isolate, value.As<v8::String>(), kInspectedStringLength);
    // A string too long for one line of 128 columns goes as one quoted piece per line.
    if (value.As<v8::String>()->Length() <= 124) {
      *shown = quoted(text);
      return true;
    }
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t feed = text.find(u'\n', start);
      const std::size_t end = feed == Text::npos ? text.size() : feed + 1;
      if (start > 0) *shown += u" +\n  ";
      *shown += quoted(text.substr(start, end - start));
      start = end;
    }
    return true;
  }
  if (value->IsSymbol()) {
    const v8::Local<v8::Value> description = value.As<v8::Symbol>()->Description(isolate);
    *shown = asciiText("Symbol(");
    if (description->IsString()) *shown += textOf(isolate, description.As<v8::String>(), INT32_MAX);
    *shown += u')';
    return true;
  }
  if (value->IsNumber() && value.As<v8::Number>()->Value() == 0 &&
      std::signbit(value.As<v8::Number>()->Value())) {
    *shown = asciiText("-0");
    return true;
  }
  v8::Local<v8::String> digits;
  if (!value->ToString(context).ToLocal(&digits)) return false;
  *shown = textOf(isolate, digits, INT32_MAX);
  if (value->IsBigInt()) *shown += u'n';
  return true;
}

// target[name], as JavaScript reads it (a primitive target through its wrapper).
bool getProperty(v8::Isolate* isolate, v8::Local<v8::Context> context, v8::Local<v8::Value> target,
                 const char* name, v8::Local<v8::Value>* value) {
  v8::Local<v8::Object> object;
  return target->ToObject(context).ToLocal(&object) &&
         object->Get(context, newString(isolate, name)).ToLocal(value);
}

// util.inspect(object, { depth: -1 }), by util itself where the host lets a native module reach
// it (process.getBuiltinModule, from Node.js 20.16 and 22.3); before that, its text for the
// plain objects that have no constructor name.
bool inspectObject(v8::Isolate* isolate, v8::Local<v8::Context> context,
                   v8::Local<v8::Object> object, Text* shown) {
  v8::Local<v8::Value> process;
  v8::Local<v8::Value> getBuiltinModule;
  if (!getProperty(isolate, context, context->Global(), "process", &process) ||
      !getProperty(isolate, context, process, "getBuiltinModule", &getBuiltinModule)) {
    return false;
  }
  if (getBuiltinModule->IsFunction()) {
    v8::Local<v8::Value> moduleName = newString(isolate, "util");
    v8::Local<v8::Value> util;
    v8::Local<v8::Value> inspect;
    if (!getBuiltinModule.As<v8::Function>()
             ->Call(context, process, 1, &moduleName)
             .ToLocal(&util) ||
        !getProperty(isolate, context, util, "inspect", &inspect)) {
      return false;
    }
    if (inspect->IsFunction()) {
      v8::Local<v8::Object> options = v8::Object::New(isolate);
      if (options->Set(context, newString(isolate, "depth"), v8::Integer::New(isolate, -1))
              .IsNothing()) {
        return false;
      }
      v8::Local<v8::Value> arguments[] = {object, options};
      v8::Local<v8::Value> result;
      v8::Local<v8::String> text;
      if (!inspect.As<v8::Function>()->Call(context, util, 2, arguments).ToLocal(&result) ||
          !result->ToString(context).ToLocal(&text)) {
        return false;
      }
      *shown = textOf(isolate, text, INT32_MAX);
      return true;
    }
  }
#if V8_MAJOR_VERSION > 12 || (V8_MAJOR_VERSION == 12 && V8_MINOR_VERSION >= 9)
  const bool nullPrototype = object->GetPrototypeV2()->IsNull();
#else
  const bool nullPrototype = object->GetPrototype()->IsNull();
#endif
  v8::Local<v8::Array> keys;
  if (!object->GetOwnPropertyNames(context).ToLocal(&keys)) return false;
  *shown = asciiText(!nullPrototype        ? "[Object]"
                     : keys->Length() == 0 ? "[Object: null prototype] {}"
                                           : "[Object: null prototype]");
  return true;
}

// " Received ...": what `value` (neither a boolean nor undefined) is, as promises.js says it.
bool describeReceived(v8::Isolate* isolate, v8::Local<v8::Context> context,
                      v8::Local<v8::Value> value, Text* received) {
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
      *received += textOf(isolate, text, INT32_MAX);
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
      *received += asciiText("an instance of ") + textOf(isolate, text, INT32_MAX);
      return true;
    }
    Text shown;
    if (!inspectObject(isolate, context, value.As<v8::Object>(), &shown)) return false;
    *received += shown;
    return true;
  }
  Text shown;
  if (!inspectPrimitive(isolate, context, value, &shown)) return false;
  if (shown.size() > 28) shown = shown.substr(0, 25) + asciiText("...");
  *received += asciiText("type ") + textOf(isolate, value->TypeOf(isolate), INT32_MAX) +
               asciiText(" (") + shown + u')';
  return true;
}

}  // namespace

void throwInvalidArgType(v8::Isolate* isolate, v8::Local<v8::Context> context, const char* name,
                         const char* expected, v8::Local<v8::Value> value) {
  Text message = asciiText("The \"") + asciiText(name) + asciiText("\" property must be ") +
                 asciiText(expected) + u'.';
  Text received;
  if (!describeReceived(isolate, context, value, &received)) return;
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
