// The promise form of the identifier methods, one queue per environment (the main thread's, each
// worker's).
//
// promises.js opens the queue of its environment at its first call. The queue's functions convert
// the salt on the calling thread, exactly as the synchronous methods do, hand the call to the
// process's identifier thread (identifier_queue.h) and return a promise. Results come back through
// a uv_async_t on the environment's own loop, which resolves the promises in the order the calls
// were made. The handle holds the loop only while a call is pending, so an idle module lets the
// process end. A cancel (an AbortSignal's abort, in promises.js) drops the queued calls of its
// group and rejects every pending promise of it at once, a running call's too.
//
// An environment that ends first closes its inbox, so that no result of the thread can reach it,
// drops its queued calls and releases its promises while its isolate still exists; then it leaves
// the thread, and the last environment out stops it before the host may unload the library.
#include "identifier_promises.h"

#include <node.h>
#include <uv.h>

#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "identifier_queue.h"
#include "call_values.h"

namespace {

struct PendingCall {
  v8::Global<v8::Promise::Resolver> resolver;
  std::uint64_t group;
};

class PromiseQueue {
 public:
  // The queue of the environment whose context is current; null when it cannot be had.
  static PromiseQueue* open(v8::Isolate* isolate, v8::Local<v8::Context> context);

  void submit(const v8::FunctionCallbackInfo<v8::Value>& info, IdentifierMethod method);
  void cancel(std::uint64_t group, v8::Local<v8::Value> reason);

 private:
  PromiseQueue(v8::Isolate* isolate, v8::Local<v8::Context> context)
      : isolate_(isolate), context_(isolate, context) {}

  static void wake(void* self) { uv_async_send(&static_cast<PromiseQueue*>(self)->async_); }
  static void onWake(uv_async_t* handle);
  static void onCleanup(void* self, void (*done)(void*), void* doneArgument);
  static void onClosed(uv_handle_t* handle);

  void deliver();
  // The loop waits for the handle exactly while a call is pending.
  void holdLoop() {
    if (pending_.empty()) {
      uv_unref(reinterpret_cast<uv_handle_t*>(&async_));
    } else {
      uv_ref(reinterpret_cast<uv_handle_t*>(&async_));
    }
  }

  v8::Isolate* const isolate_;
  v8::Global<v8::Context> context_;
  uv_async_t async_{};
  std::shared_ptr<CallInbox> inbox_;
  std::map<std::uint64_t, PendingCall> pending_;  // in the order of the calls
  std::uint64_t nextId_ = 1;
  node::AsyncCleanupHookHandle cleanupHook_;
  void (*done_)(void*) = nullptr;
  void* doneArgument_ = nullptr;
};

PromiseQueue* PromiseQueue::open(v8::Isolate* isolate, v8::Local<v8::Context> context) {
  uv_loop_t* loop = node::GetCurrentEventLoop(isolate);
  if (!loop) return nullptr;
  std::unique_ptr<PromiseQueue> queue(new (std::nothrow) PromiseQueue(isolate, context));
  if (!queue) return nullptr;
  try {
    queue->inbox_ = std::make_shared<CallInbox>(wake, queue.get());
  } catch (...) {
    return nullptr;
  }
  if (!IdentifierQueue::process().enter()) return nullptr;
  if (uv_async_init(loop, &queue->async_, onWake) != 0) {
    IdentifierQueue::process().leave();
    return nullptr;
  }
  queue->async_.data = queue.get();
  uv_unref(reinterpret_cast<uv_handle_t*>(&queue->async_));
  // From here the environment's cleanup owns the queue: it closes the handle, then deletes it.
  PromiseQueue* opened = queue.release();
  opened->cleanupHook_ = node::AddEnvironmentCleanupHook(isolate, onCleanup, opened);
  return opened;
}

void PromiseQueue::submit(const v8::FunctionCallbackInfo<v8::Value>& info,
                          IdentifierMethod method) {
  v8::Local<v8::Context> context = isolate_->GetCurrentContext();
  v8::Local<v8::Promise::Resolver> resolver;
  if (!v8::Promise::Resolver::New(context).ToLocal(&resolver)) return;
  info.GetReturnValue().Set(resolver->GetPromise());

  // (group[, salt]): promises.js passes the salt only when its caller gave one.
  const std::uint64_t group =
      info[0]->IsNumber() ? static_cast<std::uint64_t>(info[0].As<v8::Number>()->Value()) : 0;
  IdentifierCall call;
  call.method = method;
  call.hasSalt = info.Length() >= 2;
  const std::uint64_t id = nextId_++;
  try {
    // Before anything of the queue is touched: a toString may call back into it.
    if (call.hasSalt) call.salt = convertSaltArgument(isolate_, info[1]);
    pending_.emplace(id, PendingCall{v8::Global<v8::Promise::Resolver>(isolate_, resolver), group});
    IdentifierQueue::process().push(inbox_, id, group, std::move(call));
  } catch (...) {
    pending_.erase(id);
    resolver
        ->Reject(context, v8::Exception::RangeError(
                              v8::String::NewFromUtf8Literal(isolate_, "Out of memory.")))
        .FromMaybe(false);
  }
  holdLoop();
}

void PromiseQueue::cancel(std::uint64_t group, v8::Local<v8::Value> reason) {
  IdentifierQueue::process().cancel(inbox_.get(), group);
  // Taken out first: a rejection may run code that queues new calls meanwhile.
  std::vector<v8::Local<v8::Promise::Resolver>> cancelled;
  for (auto call = pending_.begin(); call != pending_.end();) {
    if (call->second.group == group) {
      cancelled.push_back(call->second.resolver.Get(isolate_));
      call = pending_.erase(call);
    } else {
      ++call;
    }
  }
  holdLoop();
  v8::Local<v8::Context> context = isolate_->GetCurrentContext();
  for (v8::Local<v8::Promise::Resolver> resolver : cancelled) {
    resolver->Reject(context, reason).FromMaybe(false);
  }
}

void PromiseQueue::onWake(uv_async_t* handle) {
  static_cast<PromiseQueue*>(handle->data)->deliver();
}

void PromiseQueue::deliver() {
  std::vector<CallResult> results = inbox_->take();
  v8::HandleScope handles(isolate_);
  v8::Local<v8::Context> context = context_.Get(isolate_);
  v8::Context::Scope contextScope(context);
  // A top-level entry into the environment: its microtasks and ticks run when the scope closes.
  node::CallbackScope callbackScope(isolate_, context->Global(), node::async_context{0, 0});
  for (CallResult& result : results) {
    auto call = pending_.find(result.id);
    if (call == pending_.end()) continue;  // cancelled meanwhile
    v8::Local<v8::Promise::Resolver> resolver = call->second.resolver.Get(isolate_);
    pending_.erase(call);
    // As the sync method: the identifier's string, or undefined without one.
    v8::Local<v8::Value> value = v8::Undefined(isolate_);
    v8::Local<v8::String> text;
    if (identifierString(isolate_, result.identifier).ToLocal(&text)) value = text;
    resolver->Resolve(context, value).FromMaybe(false);
  }
  holdLoop();
}

void PromiseQueue::onCleanup(void* self, void (*done)(void*), void* doneArgument) {
  auto* queue = static_cast<PromiseQueue*>(self);
  queue->inbox_->close();
  IdentifierQueue::process().cancelAll(queue->inbox_.get());
  queue->pending_.clear();
  queue->context_.Reset();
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

void cancel(const v8::FunctionCallbackInfo<v8::Value>& info) {
  if (!info[0]->IsNumber()) return;
  queueOf(info)->cancel(static_cast<std::uint64_t>(info[0].As<v8::Number>()->Value()), info[1]);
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

// openPromiseQueue(): { getMacDeviceIdentify(group[, salt]), getMacUUID(group[, salt]),
// cancel(group, reason), stopBeforeExit() } of the calling environment.
void openPromiseQueue(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  PromiseQueue* queue = PromiseQueue::open(isolate, context);
  if (!queue) {
    isolate->ThrowException(v8::Exception::Error(v8::String::NewFromUtf8Literal(
        isolate, "quon_drive_extension: the identifier thread cannot be started.")));
    return;
  }
  v8::Local<v8::Object> functions = v8::Object::New(isolate);
  v8::Local<v8::Value> data = dataOf(isolate, queue);
  if (setFunction(isolate, context, functions, "getMacDeviceIdentify", getMacDeviceIdentify,
                  data) &&
      setFunction(isolate, context, functions, "getMacUUID", getMacUUID, data) &&
      setFunction(isolate, context, functions, "cancel", cancel, data) &&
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
