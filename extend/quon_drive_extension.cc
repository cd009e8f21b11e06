// The Node.js binding: registration record, the QuonDriveExtension class and its two methods.
//
// The module registers itself while the library is loaded (see module_registration.h) with a
// record of its own, not through a context-aware initialiser, so it loads once per process.
// Each method takes the salt from its single argument, leaves the hardware work to
// device_identifiers.cc and hands back a string; nothing is ever thrown from a method.
#include <node.h>
#include <node_object_wrap.h>

#include <string>

#include "device_identifiers.h"
#include "module_registration.h"

namespace {

const char kClassName[] = "QuonDriveExtension";
const char kNewRequiredMessage[] = "Should use the new operator to create an instance.";

// Keeps the constructor function alive for the rest of the process. A Persistent (unlike a
// Global) is not reset by its destructor, which at process exit would run after V8 is gone.
v8::Persistent<v8::Function> constructorHandle;

v8::Local<v8::String> newString(v8::Isolate* isolate, const char* text) {
  return v8::String::NewFromUtf8(isolate, text, v8::NewStringType::kNormal).ToLocalChecked();
}

std::string captureSalt(const v8::FunctionCallbackInfo<v8::Value>& info) {
  if (info.Length() != 1) return {};
  // A conversion that throws (or a symbol) yields no text: the salt is then empty.
  const v8::String::Utf8Value converted(info.GetIsolate(), info[0]);
  return echoSalt(*converted);
}

void deliverIdentifier(const v8::FunctionCallbackInfo<v8::Value>& info,
                       const std::string& identifier) {
  v8::Local<v8::String> result;
  if (v8::String::NewFromUtf8(info.GetIsolate(), identifier.c_str(), v8::NewStringType::kNormal)
          .ToLocal(&result)) {
    info.GetReturnValue().Set(result);
  }
}

// A native failure must not cross into the host: it ends as the empty result.
template <typename Compute>
void runMethod(const v8::FunctionCallbackInfo<v8::Value>& info, Compute compute) {
  std::string identifier;
  try {
    identifier = compute(captureSalt(info));
  } catch (...) {
    identifier.clear();
  }
  deliverIdentifier(info, identifier);
}

void getMacDeviceIdentify(const v8::FunctionCallbackInfo<v8::Value>& info) {
  runMethod(info, [](const std::string& salt) { return computeAdapterIdentifier(salt); });
}

void getMacUUID(const v8::FunctionCallbackInfo<v8::Value>& info) {
  runMethod(info, [](const std::string& salt) { return computeUuidIdentifier(salt); });
}

// The native instance: nothing beyond the base, which deletes it when its object is collected.
class QuonDriveExtension : public node::ObjectWrap {
 public:
  static void constructInstance(const v8::FunctionCallbackInfo<v8::Value>& info) {
    v8::Isolate* isolate = info.GetIsolate();
    if (info.NewTarget()->IsUndefined()) {
      isolate->ThrowException(v8::Exception::TypeError(newString(isolate, kNewRequiredMessage)));
      return;
    }
    auto* instance = new (std::nothrow) QuonDriveExtension();
    if (!instance) {
      isolate->ThrowException(v8::Exception::RangeError(newString(isolate, "Out of memory.")));
      return;
    }
    instance->Wrap(info.This());
    info.GetReturnValue().Set(info.This());
  }
};

void installPrototypeMethod(const char* name, v8::FunctionCallback callback,
                            v8::Local<v8::FunctionTemplate> classTemplate) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  v8::Local<v8::Signature> signature = v8::Signature::New(isolate, classTemplate);
  v8::Local<v8::FunctionTemplate> method =
      v8::FunctionTemplate::New(isolate, callback, v8::Local<v8::Value>(), signature, 0,
                                v8::ConstructorBehavior::kAllow,
                                v8::SideEffectType::kHasSideEffect);
  v8::Local<v8::String> methodName =
      v8::String::NewFromUtf8(isolate, name, v8::NewStringType::kInternalized).ToLocalChecked();
  method->SetClassName(methodName);
  classTemplate->PrototypeTemplate()->Set(methodName, method, v8::PropertyAttribute::None);
}

void initExports(v8::Local<v8::Object> exports, v8::Local<v8::Value>, void*) {
  v8::Isolate* isolate = exports->GetIsolate();
  v8::Local<v8::FunctionTemplate> classTemplate = v8::FunctionTemplate::New(
      isolate, QuonDriveExtension::constructInstance, v8::Local<v8::Value>(),
      v8::Local<v8::Signature>(), 0, v8::ConstructorBehavior::kAllow,
      v8::SideEffectType::kHasSideEffect);
  classTemplate->SetClassName(newString(isolate, kClassName));
  classTemplate->InstanceTemplate()->SetInternalFieldCount(1);

  installPrototypeMethod("getMacDeviceIdentify", getMacDeviceIdentify, classTemplate);
  installPrototypeMethod("getMacUUID", getMacUUID, classTemplate);

  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Function> constructor = classTemplate->GetFunction(context).ToLocalChecked();
  constructorHandle.Reset(isolate, constructor);
  // As with any exports property, a refusal by the host changes nothing the module relies on.
  exports->Set(context, newString(isolate, kClassName), constructor).FromMaybe(false);
}

// The host reads this record when the library has been loaded; it must not move or change.
node::node_module moduleRecord = {
    NODE_MODULE_VERSION,  // the host refuses any other interface version
    0,
    nullptr,
    __FILE__,
    initExports,
    nullptr,
    "quon_drive_extension",
    nullptr,
    nullptr,
};

}  // namespace

void registerModule() { node_module_register(&moduleRecord); }
