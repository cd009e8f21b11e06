// The Node.js binding: registration record, the QuonDriveExtension class and its two methods.
//
// The first environment that loads the library (the main thread, as a rule) gets the class
// through the record the library hands over while it is loaded (see module_registration.h). The
// record is context-aware, so hosts that admit only such modules (Electron's renderers, `node
// --force-context-aware`) load it too. Every further environment (a worker, or any environment of
// an embedding host) that requires the already loaded library gets it through the exported
// initializer, which builds the same class in that environment's context. The constructor takes
// one option, whether the instance's calls write their diagnostic lines, and keeps it in the
// native instance. Each method takes the salt from its single argument, leaves the hardware work
// to device_identifiers.cc and hands back a string; nothing is ever thrown from a method.
#include <node.h>
#include <node_object_wrap.h>

#include <atomic>
#include <new>
#include <string>

#include "call_values.h"
#include "device_identifiers.h"
#include "identifier_promises.h"
#include "invalid_arg_type.h"
#include "module_registration.h"

namespace {

const char kClassName[] = "QuonDriveExtension";
const char kNewRequiredMessage[] = "Should use the new operator to create an instance.";

// Keeps the record path's constructor function alive while its environment lives. A Persistent
// (unlike a Global) is not reset by its destructor, which at process exit would run after V8 is
// gone.
//
// The library hands its record over once per load, so one environment at a time owns this
// handle: the one that loaded the library first. That environment is, as a rule, the main
// thread's, which lives as long as the process. But a worker can be first, and the library then
// outlives it when another environment has loaded it meanwhile through the initializer; so the
// handle is released when its own environment ends, while that isolate still exists, and is
// never left pointing into an isolate that is gone.
v8::Persistent<v8::Function> constructorHandle;
// The isolate constructorHandle belongs to, or null. Atomic because a host may call the record
// from more than one thread, where only the owner's thread may touch the handle.
std::atomic<v8::Isolate*> constructorIsolate{nullptr};

v8::Local<v8::String> newString(v8::Isolate* isolate, const char* text) {
  return v8::String::NewFromUtf8(isolate, text, v8::NewStringType::kNormal).ToLocalChecked();
}

// ---- The constructor's options ------------------------------------------------------------

// Array.isArray, which sees through proxies.
bool isArray(v8::Local<v8::Value> value) {
  while (value->IsProxy()) {
    v8::Local<v8::Proxy> proxy = value.As<v8::Proxy>();
    if (proxy->IsRevoked()) return false;  // reading its option then throws
    value = proxy->GetTarget();
  }
  return value->IsArray();
}

// The constructor's choice from its first argument; false with an exception pending. Only an
// object that is not an array is options (anything else is no options, as before the option
// existed), and a `diagnostics` that reads undefined is no choice, as in Node.js's own options.
bool readDiagnosticsOption(v8::Isolate* isolate, v8::Local<v8::Value> module,
                           v8::Local<v8::Value> argument, Diagnostics* diagnostics) {
  *diagnostics = Diagnostics::written;
  if (!argument->IsObject() || argument->IsFunction() || isArray(argument)) return true;
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Value> value;
  if (!argument.As<v8::Object>()->Get(context, newString(isolate, "diagnostics")).ToLocal(&value)) {
    return false;
  }
  if (value->IsUndefined()) return true;
  if (!value->IsBoolean()) {
    throwInvalidArgType(isolate, context, module, "options.diagnostics", "of type boolean", value);
    return false;
  }
  if (value->IsFalse()) *diagnostics = Diagnostics::dropped;
  return true;
}

void throwOutOfMemory(v8::Isolate* isolate) {
  isolate->ThrowException(v8::Exception::RangeError(newString(isolate, "Out of memory.")));
}

// ---- The class --------------------------------------------------------------------------------

// The native instance: whether its calls write their diagnostic lines. The base deletes it when
// its object is collected.
class QuonDriveExtension : public node::ObjectWrap {
 public:
  static void constructInstance(const v8::FunctionCallbackInfo<v8::Value>& info) {
    v8::Isolate* isolate = info.GetIsolate();
    if (info.NewTarget()->IsUndefined()) {
      isolate->ThrowException(v8::Exception::TypeError(newString(isolate, kNewRequiredMessage)));
      return;
    }
    Diagnostics diagnostics = Diagnostics::written;
    bool optionsRead = false;
    try {
      // Only the text of a refusal takes memory that can run out.
      optionsRead = readDiagnosticsOption(isolate, info.Data(), info[0], &diagnostics);
    } catch (...) {
      throwOutOfMemory(isolate);
      return;
    }
    if (!optionsRead) return;  // with its exception pending
    auto* instance = new (std::nothrow) QuonDriveExtension(diagnostics);
    if (!instance) {
      throwOutOfMemory(isolate);
      return;
    }
    instance->Wrap(info.This());
    info.GetReturnValue().Set(info.This());
  }

  Diagnostics diagnostics() const { return diagnostics_; }

 private:
  explicit QuonDriveExtension(Diagnostics diagnostics) : diagnostics_(diagnostics) {}

  const Diagnostics diagnostics_;
};

void deliverIdentifier(const v8::FunctionCallbackInfo<v8::Value>& info,
                       const std::string& identifier) {
  v8::Local<v8::String> result;
  if (identifierString(info.GetIsolate(), identifier).ToLocal(&result)) {
    info.GetReturnValue().Set(result);
  }
}

// The salt is the one argument's text; with no argument, or with more, there is none (and no
// salt line). The receiver is an instance (the methods' signature has the host refuse any other),
// whose choice decides whether the lines are written. A native failure must not cross into the
// host: it ends as the empty result.
void runMethod(const v8::FunctionCallbackInfo<v8::Value>& info, IdentifierMethod method) {
  std::string identifier;
  try {
    const auto* instance = node::ObjectWrap::Unwrap<QuonDriveExtension>(info.This());
    const Diagnostics diagnostics = instance ? instance->diagnostics() : Diagnostics::written;
    if (info.Length() == 1) {
      const std::string salt = convertSaltArgument(info.GetIsolate(), info[0]);
      identifier = runIdentifierCall(method, &salt, diagnostics);
    } else {
      identifier = runIdentifierCall(method, nullptr, diagnostics);
    }
  } catch (...) {
    identifier.clear();
  }
  deliverIdentifier(info, identifier);
}

void getMacDeviceIdentify(const v8::FunctionCallbackInfo<v8::Value>& info) {
  runMethod(info, IdentifierMethod::adapterAddress);
}

void getMacUUID(const v8::FunctionCallbackInfo<v8::Value>& info) {
  runMethod(info, IdentifierMethod::productUuid);
}

void installPrototypeMethod(const char* name, v8::FunctionCallback callback,
                            v8::Local<v8::FunctionTemplate> classTemplate) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  v8::Local<v8::Signature> signature = v8::Signature::New(isolate, classTemplate);
  v8::Local<v8::FunctionTemplate> method = v8::FunctionTemplate::New(
      isolate, callback, v8::Local<v8::Value>(), signature, 0, v8::ConstructorBehavior::kAllow,
      v8::SideEffectType::kHasSideEffect);
  v8::Local<v8::String> methodName =
      v8::String::NewFromUtf8(isolate, name, v8::NewStringType::kInternalized).ToLocalChecked();
  method->SetClassName(methodName);
  classTemplate->PrototypeTemplate()->Set(methodName, method, v8::PropertyAttribute::None);
}

// The class as every environment gets it: name, template settings and prototype methods in this
// order. Each environment makes its own constructor function from it, in its own context; the
// constructor keeps the host's `module` object of that load, through which a refused option's
// message reaches util.
v8::Local<v8::FunctionTemplate> makeClassTemplate(v8::Isolate* isolate,
                                                  v8::Local<v8::Value> module) {
  v8::Local<v8::FunctionTemplate> classTemplate = v8::FunctionTemplate::New(
      isolate, QuonDriveExtension::constructInstance, module, v8::Local<v8::Signature>(), 0,
      v8::ConstructorBehavior::kAllow, v8::SideEffectType::kHasSideEffect);
  classTemplate->SetClassName(newString(isolate, kClassName));
  classTemplate->InstanceTemplate()->SetInternalFieldCount(1);

  installPrototypeMethod("getMacDeviceIdentify", getMacDeviceIdentify, classTemplate);
  installPrototypeMethod("getMacUUID", getMacUUID, classTemplate);
  return classTemplate;
}

void placeClass(v8::Isolate* isolate, v8::Local<v8::Context> context, v8::Local<v8::Object> exports,
                v8::Local<v8::Function> constructor) {
  // As with any exports property, a refusal by the host changes nothing the module relies on.
  exports->Set(context, newString(isolate, kClassName), constructor).FromMaybe(false);
  placePromiseQueue(isolate, context, exports);
}

// The constructor function of a further environment, kept alive while that environment lives.
// These do not go into the module-wide handle: there can be any number of them at once, each on
// its own thread and each ending before the process does. So each is owned by its environment's
// cleanup hook and nothing module-wide refers to it: environments share no state, and an ended
// worker leaves nothing behind.
struct EnvironmentConstructor {
  v8::Global<v8::Function> function;
};

// Runs on the environment's own thread before its isolate is disposed, as the Global's reset
// requires.
void releaseEnvironmentConstructor(void* holder) {
  delete static_cast<EnvironmentConstructor*>(holder);
}

void initEnvironment(v8::Local<v8::Object> exports, v8::Local<v8::Value> module,
                     v8::Local<v8::Context> context) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::Local<v8::Function> constructor =
      makeClassTemplate(isolate, module)->GetFunction(context).ToLocalChecked();
  // Without the holder the exports object still keeps the class alive for the environment.
  if (auto* holder = new (std::nothrow) EnvironmentConstructor()) {
    holder->function.Reset(isolate, constructor);
    node::AddEnvironmentCleanupHook(isolate, releaseEnvironmentConstructor, holder);
  }
  placeClass(isolate, context, exports, constructor);
}

// Cleanup hook of the environment that took the record; `isolate` is that environment's. The
// handle is released before the ownership is, so that the next taker finds it empty.
void releaseConstructorHandle(void* isolate) {
  if (constructorIsolate.load() != isolate) return;  // a later record call has taken it over
  constructorHandle.Reset();
  constructorIsolate.store(nullptr);
}

// What both register functions of the record do, in the context the host loads for. The first
// environment to get here takes the module-wide handle, and a repeated call in it renews the
// handle. A host may also call the record in a further environment while the first still holds
// the handle (Node.js does so for a context-aware record when a library has no initializer);
// that handle belongs to another isolate and its thread, so such an environment is served as any
// further one.
void initRecordEnvironment(v8::Isolate* isolate, v8::Local<v8::Context> context,
                           v8::Local<v8::Object> exports, v8::Local<v8::Value> module) {
  v8::Isolate* owner = nullptr;
  if (!constructorIsolate.compare_exchange_strong(owner, isolate) && owner != isolate) {
    initEnvironment(exports, module, context);
    return;
  }
  v8::Local<v8::FunctionTemplate> classTemplate = makeClassTemplate(isolate, module);
  v8::Local<v8::Function> constructor = classTemplate->GetFunction(context).ToLocalChecked();
  constructorHandle.Reset(isolate, constructor);
  if (owner != isolate) {  // newly taken, not renewed
    node::AddEnvironmentCleanupHook(isolate, releaseConstructorHandle, isolate);
  }
  placeClass(isolate, context, exports, constructor);
}

// The record's register function, for a host that knows only that field of the record. Node.js
// (every release from 18 to 26, on Linux and on Windows alike) calls the context-aware function
// instead whenever the record has one, so there this one is never called; it stays because the
// record has always named it and a host that reads nothing else must still get the class.
void initExports(v8::Local<v8::Object> exports, v8::Local<v8::Value> module, void*) {
  // The host runs this on the isolate it loads for; Object::GetIsolate is gone from V8 14.
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  initRecordEnvironment(isolate, isolate->GetCurrentContext(), exports, module);
}

// The record's context-aware register function: the one Node.js calls, and the one that lets
// it load the library where only context-aware modules are allowed (`--force-context-aware`,
// as every Electron renderer runs).
void initContext(v8::Local<v8::Object> exports, v8::Local<v8::Value> module,
                 v8::Local<v8::Context> context, void*) {
  initRecordEnvironment(v8::Isolate::GetCurrent(), context, exports, module);
}

// The host reads this record when the library has been loaded; it must not move, and the module
// never writes it (the host fills in the library handle and its own list link).
node::node_module moduleRecord = {
    NODE_MODULE_VERSION,  // the host refuses any other interface version
    0,
    nullptr,
    __FILE__,
    initExports,
    initContext,
    "quon_drive_extension",
    nullptr,
    nullptr,
};

}  // namespace

void registerModule() {
  node_module_register(&moduleRecord);
}

// The host calls this, by its well-known name, in every environment that requires the library
// after it has been loaded, since no record is handed over then. It is the only symbol that the
// Linux build exports; on Windows it comes after the registration cell, which keeps ordinal 1.
extern "C" NODE_MODULE_EXPORT void NODE_MODULE_INITIALIZER(v8::Local<v8::Object> exports,
                                                           v8::Local<v8::Value> module,
                                                           v8::Local<v8::Context> context) {
  initEnvironment(exports, module, context);
}
