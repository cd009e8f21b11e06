// The conversions of a call's salt and result between V8 and the module's own texts.
//
// The synchronous methods and their promise form convert with these same functions, so that a
// salt gives the same bytes, and so the same identifier, whichever form is called.
#include "call_values.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

// A salt of fewer UTF-8 bytes than this is converted on the stack.
constexpr std::size_t kStackSaltBytes = 256;

// The UTF-8 form of `text` as every supported V8 writes it when asked for no replacement: a lone
// surrogate keeps its three-byte form (ED A0 80 for U+D800), a pair becomes one four-byte
// sequence. String::Utf8Value is not used: from V8 12.9 it writes U+FFFD for a lone surrogate,
// which would make a salt, and so an identifier, depend on the host's version. The V2 calls
// (there from V8 13.4) replace the old ones, deprecated in 13 and gone by 14.6.
std::size_t utf8Length(v8::Isolate* isolate, v8::Local<v8::String> text) {
#if V8_MAJOR_VERSION > 13 || (V8_MAJOR_VERSION == 13 && V8_MINOR_VERSION >= 4)
  return text->Utf8LengthV2(isolate);
#else
  return static_cast<std::size_t>(text->Utf8Length(isolate));
#endif
}

// Writes `text` as UTF-8 followed by a NUL into `buffer` of `capacity` > utf8Length bytes.
void writeUtf8(v8::Isolate* isolate, v8::Local<v8::String> text, char* buffer,
               std::size_t capacity) {
#if V8_MAJOR_VERSION > 13 || (V8_MAJOR_VERSION == 13 && V8_MINOR_VERSION >= 4)
  const std::size_t written =
      text->WriteUtf8V2(isolate, buffer, capacity - 1, v8::String::WriteFlags::kNone);
#else
  const std::size_t written = static_cast<std::size_t>(text->WriteUtf8(
      isolate, buffer, static_cast<int>(capacity - 1), nullptr, v8::String::NO_NULL_TERMINATION));
#endif
  buffer[written] = '\0';
}

}  // namespace

std::string convertSaltArgument(v8::Isolate* isolate, v8::Local<v8::Value> value) {
  v8::Local<v8::String> text;
  if (value->IsString()) {
    text = value.As<v8::String>();
  } else {
    // String(value), as the salt has always been taken. A toString that throws (or a symbol)
    // gives the empty salt, and its exception ends here rather than in the caller.
    const v8::TryCatch conversionFailure(isolate);
    if (!value->ToString(isolate->GetCurrentContext()).ToLocal(&text)) return {};
  }
  // A UTF-16 unit takes at most three UTF-8 bytes (a pair four): a short text fits the stack
  // buffer without being measured first.
  const bool surelyFits = static_cast<std::size_t>(text->Length()) < kStackSaltBytes / 3;
  const std::size_t length = surelyFits ? 0 : utf8Length(isolate, text);
  if (length < kStackSaltBytes) {
    char converted[kStackSaltBytes];
    writeUtf8(isolate, text, converted, sizeof converted);
    return converted;  // up to the first NUL
  }
  const std::unique_ptr<char[]> converted(new char[length + 1]);
  writeUtf8(isolate, text, converted.get(), length + 1);
  return converted.get();
}

v8::MaybeLocal<v8::String> identifierString(v8::Isolate* isolate, const std::string& identifier) {
  // An identifier is hex digits or empty: its bytes are the string's one-byte characters as they
  // stand, with nothing to decode.
  return v8::String::NewFromOneByte(
      isolate, reinterpret_cast<const std::uint8_t*>(identifier.data()), v8::NewStringType::kNormal,
      static_cast<int>(identifier.size()));
}
