// The promise form of the identifier methods, as the native side of promises.js in each
// environment (the main thread's, each worker's).
//
// promises.js owns the promises, the abort listeners and every rejection; this side only queues
// calls by the ids it is given and hands back their results. A call's salt comes as the text
// promises.js took from it, converted to the bytes the synchronous methods use; the call goes to
// the process's identifier thread (identifier_queue.h). Results come back through a uv_async_t on
// the environment's own loop and go to promises.js's settle function in the order the calls were
// made. The handle holds the loop from a call on until promises.js, with nothing pending any more,
// lets it go, so that an idle module lets the process end.
//
// An environment that ends first closes its inbox, so that no result of the thread can reach it,
// drops its queued calls and lets go of promises.js while its isolate still exists; then it
// leaves the thread, and the last environment out ends it before the host may unload the library.
#include "identifier_promises.h"

#include <node.h>
#include <uv.h>

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "call_values.h"
#include "device_identifiers.h"
#include "identifier_queue.h"
#include "source_description.h"

namespace {

// What the identifier thread runs for a promise call: the synchronous methods' own steps, with
// the call's lines written or dropped. The choice rides in which function runs, so that a queued
// call carries it without a field of its own.
template <Diagnostics diagnostics>
std::string runPromiseCall(const ThreadCall& call) noexcept {
  return runIdentifierCall(static_cast<IdentifierMethod>(call.method),
                           call.hasSalt ? &call.salt : nullptr, diagnostics);
}

// What the identifier thread runs for describeSources().
std::string runDescribeCall(const ThreadCall&) noexcept {
  return describeSources();
}

class PromiseQueue {
 public:
  // The queue of the environment whose context is current, its results going to `settle`; null
  // when it cannot be had.
  static PromiseQueue* open(v8::Isolate* isolate, v8::Local<v8::Context> context,
                            v8::Local<v8::Function> settle);

  void submit(const v8::FunctionCallbackInfo<v8::Value>& info, IdentifierMethod method);
  void submitDescription(const v8::FunctionCallbackInfo<v8::Value>& info);
  void drop(const v8::FunctionCallbackInfo<v8::Value>& info);
  // Nothing is pending: the loop need not wait for the handle.
  void release() { uv_unref(reinterpret_cast<uv_handle_t*>(&async_)); }

 private:
  PromiseQueue(v8::Isolate* isolate, v8::Local<v8::Context> context, v8::Local<v8::Function> settle)
      : isolate_(isolate), context_(isolate, context), settle_(isolate, settle) {}

  static void wake(void* self) { uv_async_send(&static_cast<PromiseQueue*>(self)->async_); }
  static void onWake(uv_async_t* handle);
  static void onCleanup(void* self, void (*done)(void*), void* doneArgument);
  static void onClosed(uv_handle_t* handle);

  // Hands `call` to the module's thread as `id`, or throws the error of the refusal.
  void enqueue(std::uint64_t id, ThreadCall&& call);
  void deliver();

  // Set at open, then only read.
  v8::Isolate* const isolate_;
  // Made at open; the identifier thread posts to it (it has its own lock), the environment's
  // thread takes from it and closes it.
  std::shared_ptr<CallInbox> inbox_;

  // The environment's thread only (uv_async_send, through the inbox, is the one use of async_
  // from another thread).
  uv_async_t async_{};
  v8::Global<v8::Context> context_;
  v8::Global<v8::Function> settle_;  // promises.js's settle(id, identifier[, dropped])
  node::AsyncCleanupHookHandle cleanupHook_;
  void (*done_)(void*) = nullptr;
  void* doneArgument_ = nullptr;
};

PromiseQueue* PromiseQueue::open(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                 v8::Local<v8::Function> settle) {
  uv_loop_t* loop = node::GetCurrentEventLoop(isolate);
  if (!loop) return nullptr;
  std::unique_ptr<PromiseQueue> queue(new (std::nothrow) PromiseQueue(isolate, context, settle));
  if (!queue) return nullptr;
  try {
    queue->inbox_ = std::make_shared<CallInbox>(wake, queue.get());
  } catch (...) {
    return nullptr;
  }
  if (uv_async_init(loop, &queue->async_, onWake) != 0) return nullptr;
  queue->async_.data = queue.get();
  uv_unref(reinterpret_cast<uv_handle_t*>(&queue->async_));
  IdentifierQueue::process().enter();
  // From here the environment's cleanup owns the queue: it closes the handle, then deletes it.
  PromiseQueue* opened = queue.release();
  opened->cleanupHook_ = node::AddEnvironmentCleanupHook(isolate, onCleanup, opened);
  return opened;
}

v8::Local<v8::Value> errorOf(v8::Isolate* isolate, bool outOfMemory) {
  if (outOfMemory) {
    return v8::Exception::RangeError(v8::String::NewFromUtf8Literal(isolate, "Out of memory."));
  }
  return v8::Exception::Error(v8::String::NewFromUtf8Literal(
      isolate, "quon_drive_extension: the identifier thread cannot be started."));
}

// (id, diagnostics[, salt]): promises.js passes false for a call whose lines are dropped, and the
// salt's text only when its caller gave a salt. Throws when the call cannot be queued; then
// nothing of it runs.
void PromiseQueue::submit(const v8::FunctionCallbackInfo<v8::Value>& info,
                          IdentifierMethod method) {
  if (!info[0]->IsNumber()) return;
  const auto id = static_cast<std::uint64_t>(info[0].As<v8::Number>()->Value());
  ThreadCall call;
  call.run = info[1]->IsFalse() ? runPromiseCall<Diagnostics::dropped>
                                : runPromiseCall<Diagnostics::written>;
  call.method = static_cast<int>(method);
  call.hasSalt = info.Length() >= 3;
  try {
    if (call.hasSalt) call.salt = convertSaltArgument(isolate_, info[2]);
  } catch (...) {
    isolate_->ThrowException(errorOf(isolate_, true));
    return;
  }
  enqueue(id, std::move(call));
}

// (id): the description's JSON comes back as a call's result, in the queue's order.
void PromiseQueue::submitDescription(const v8::FunctionCallbackInfo<v8::Value>& info) {
  if (!info[0]->IsNumber()) return;
  const auto id = static_cast<std::uint64_t>(info[0].As<v8::Number>()->Value());
  ThreadCall call;
  call.run = runDescribeCall;
  enqueue(id, std::move(call));
}

void PromiseQueue::enqueue(std::uint64_t id, ThreadCall&& call) {
  bool queued = false;
  bool outOfMemory = false;
  try {
    queued = IdentifierQueue::process().push(inbox_, id, std::move(call));
  } catch (...) {
    outOfMemory = true;
  }
  if (!queued) {
    isolate_->ThrowException(errorOf(isolate_, outOfMemory));
    return;
  }
  uv_ref(reinterpret_cast<uv_handle_t*>(&async_));
}

// (ids): the ids of this environment's calls that promises.js has rejected, ascending.
void PromiseQueue::drop(const v8::FunctionCallbackInfo<v8::Value>& info) {
  if (!info[0]->IsArray()) return;
  v8::Local<v8::Array> list = info[0].As<v8::Array>();
  v8::Local<v8::Context> context = isolate_->GetCurrentContext();
  try {
    std::vector<std::uint64_t> ids;
    ids.reserve(list->Length());
    for (std::uint32_t i = 0; i < list->Length(); ++i) {
      v8::Local<v8::Value> id;
      if (list->Get(context, i).ToLocal(&id) && id->IsNumber()) {
        ids.push_back(static_cast<std::uint64_t>(id.As<v8::Number>()->Value()));
      }
    }
    IdentifierQueue::process().drop(inbox_.get(), ids);
  } catch (...) {
    // No memory for the list: the calls run, and promises.js ignores their results.
  }
}

void PromiseQueue::onWake(uv_async_t* handle) {
  static_cast<PromiseQueue*>(handle->data)->deliver();
}

void PromiseQueue::deliver() {
  std::vector<CallResult> results = inbox_->take();
  if (results.empty()) return;
  v8::HandleScope handles(isolate_);
  v8::Local<v8::Context> context = context_.Get(isolate_);
  v8::Context::Scope contextScope(context);
  // A top-level entry into the environment: its microtasks and ticks run when the scope closes.
  node::CallbackScope callbackScope(isolate_, context->Global(), node::async_context{0, 0});
  v8::Local<v8::Function> settle = settle_.Get(isolate_);
  v8::Local<v8::Value> receiver = v8::Undefined(isolate_);
  for (const CallResult& result : results) {
    v8::Local<v8::Value> arguments[3] = {v8::Number::New(isolate_, static_cast<double>(result.id)),
                                         v8::Undefined(isolate_), v8::True(isolate_)};
    // As the sync method: the identifier's string, or undefined without one.
    v8::Local<v8::String> text;
    if (result.ran && identifierString(isolate_, result.text).ToLocal(&text)) arguments[1] = text;
    if (settle->Call(context, receiver, result.ran ? 2 : 3, arguments).IsEmpty()) break;
  }
}

void PromiseQueue::onCleanup(void* self, void (*done)(void*), void* doneArgument) {
  auto* queue = static_cast<PromiseQueue*>(self);
  queue->inbox_->close();
  IdentifierQueue::process().dropAll(queue->inbox_.get());
  queue->settle_.Reset();
  queue->context_.Reset();
  // Waits for the running call only when this environment is the last user.
  IdentifierQueue::process().leave();
  queue->done_ = done;
  queue->doneArgument_ = doneArgument;
  uv_close(reinterpret_cast<uv_handle_t*>(&queue->async_), onClosed);
}

void PromiseQueue::onClosed(uv_handle_t* handle) {
  auto* queue = static_cast<PromiseQueue*>(handle->data);
  void (*done)(void*) = queue->done_;
  void* doneArgument = queue->doneArgument_;
  delete queue;
  done(doneArgument);
}

// The queue's address rides in its functions' data as a BigInt: v8::External asks for a type tag
// from V8 14 on, in a form that older V8s lack, and a number is the same on all of them.
v8::Local<v8::Value> dataOf(v8::Isolate* isolate, PromiseQueue* queue) {
  return v8::BigInt::NewFromUnsigned(isolate, reinterpret_cast<std::uintptr_t>(queue));
}

PromiseQueue* queueOf(const v8::FunctionCallbackInfo<v8::Value>& info) {
  return reinterpret_cast<PromiseQueue*>(
      static_cast<std::uintptr_t>(info.Data().As<v8::BigInt>()->Uint64Value()));
}

void getMacDeviceIdentify(const v8::FunctionCallbackInfo<v8::Value>& info) {
  queueOf(info)->submit(info, IdentifierMethod::adapterAddress);
}

void getMacUUID(const v8::FunctionCallbackInfo<v8::Value>& info) {
  queueOf(info)->submit(info, IdentifierMethod::productUuid);
}

void describeSourcesCall(const v8::FunctionCallbackInfo<v8::Value>& info) {
  queueOf(info)->submitDescription(info);
}

void drop(const v8::FunctionCallbackInfo<v8::Value>& info) {
  queueOf(info)->drop(info);
}

void release(const v8::FunctionCallbackInfo<v8::Value>& info) {
  queueOf(info)->release();
}

// The main thread's process 'exit' event: the process ends next (see stopBeforeExit).
void stopBeforeExit(const v8::FunctionCallbackInfo<v8::Value>&) {
  IdentifierQueue::process().stopBeforeExit();
}

bool setFunction(v8::Isolate* isolate, v8::Local<v8::Context> context, v8::Local<v8::Object> target,
                 const char* name, v8::FunctionCallback callback, v8::Local<v8::Value> data) {
  v8::Local<v8::Function> function;
  v8::Local<v8::String> key;
  return v8::Function::New(context, callback, data, 0, v8::ConstructorBehavior::kThrow)
             .ToLocal(&function) &&
         v8::String::NewFromUtf8(isolate, name, v8::NewStringType::kInternalized).ToLocal(&key) &&
         target->Set(context, key, function).FromMaybe(false);
}

// openPromiseQueue(settle): { getMacDeviceIdentify(id, diagnostics[, salt]),
// getMacUUID(id, diagnostics[, salt]), describeSources(id), drop(ids), release(),
// stopBeforeExit() } of the calling environment.
void openPromiseQueue(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  if (!info[0]->IsFunction()) return;
  PromiseQueue* queue = PromiseQueue::open(isolate, context, info[0].As<v8::Function>());
  if (!queue) {
    isolate->ThrowException(v8::Exception::Error(v8::String::NewFromUtf8Literal(
        isolate, "quon_drive_extension: the promise queue cannot be opened.")));
    return;
  }
  v8::Local<v8::Object> functions = v8::Object::New(isolate);
  v8::Local<v8::Value> data = dataOf(isolate, queue);
  if (setFunction(isolate, context, functions, "getMacDeviceIdentify", getMacDeviceIdentify,
                  data) &&
      setFunction(isolate, context, functions, "getMacUUID", getMacUUID, data) &&
      setFunction(isolate, context, functions, "describeSources", describeSourcesCall, data) &&
      setFunction(isolate, context, functions, "drop", drop, data) &&
      setFunction(isolate, context, functions, "release", release, data) &&
      setFunction(isolate, context, functions, "stopBeforeExit", stopBeforeExit, data)) {
    info.GetReturnValue().Set(functions);
  }
}

}  // namespace

void placePromiseQueue(v8::Isolate* isolate, v8::Local<v8::Context> context,
                       v8::Local<v8::Object> exports) {
  v8::Local<v8::Function> open;
  v8::Local<v8::String> key;
  // Not enumerable: the exports stay the one class to whoever lists them.
  if (v8::Function::New(context, openPromiseQueue, v8::Local<v8::Value>(), 0,
                        v8::ConstructorBehavior::kThrow)
          .ToLocal(&open) &&
      v8::String::NewFromUtf8(isolate, "openPromiseQueue", v8::NewStringType::kInternalized)
          .ToLocal(&key)) {
    exports->DefineOwnProperty(context, key, open, v8::DontEnum).FromMaybe(false);
  }
}
