// The scripted COM and WMI of fake_com.h.
//
// Arguments that the module must pass in one way only (class, context, interface, namespace,
// language, flags, security settings) are written into the event text, so that a wrong argument
// shows as a different event.
#include "fake_com.h"

#include <memory>
#include <utility>

namespace fake_com {
namespace {

// One static State holds the script, the event log and the fake objects, and both the interface
// methods and the global COM functions work on it. A call first writes its event, then answers
// from the script. On success the chain runs from CoCreateInstance (locator) through ConnectServer
// (services) and ExecQuery (enumerator) to Next (class objects), whose Get fills a VARIANT. A test
// calls reset before a run, which also invalidates the pointers handed out in the previous one.
// Nothing here locks, so calls must not overlap between threads.
class FakeInterface;

struct State {
  Script script;
  std::vector<std::string> events;
  std::vector<std::unique_ptr<FakeInterface>> interfaces;
  IWbemServices* services = nullptr;  // the one interface CoSetProxyBlanket should be given
  // Counts over the whole run, not per enumerator: a second ExecQuery goes on where the first
  // stopped.
  std::size_t delivered = 0;
  int openInitialisations = 0;
};

State& state() {
  static State instance;
  return instance;
}

void log(std::string event) {
  state().events.push_back(std::move(event));
}

// ASCII text of a wide string for the log; other units show as '?'.
std::string narrow(const WideChar* text) {
  if (!text) return "null";
  std::string result;
  for (; *text; ++text) result.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
  return result;
}

// The bookkeeping every fake interface shares; QueryInterface is not used by the module.
class FakeInterface {
 public:
  explicit FakeInterface(std::string interfaceName) : name(std::move(interfaceName)) {}
  // Must be virtual: State deletes the fakes through FakeInterface pointers.
  virtual ~FakeInterface() = default;

  // Starts at 1 for the caller that receives the new pointer. The count never frees the object; it
  // only feeds the log and liveInterfaces.
  int references = 1;
  const std::string name;
};

template <typename Interface>
class Fake : public Interface, public FakeInterface {
 public:
  explicit Fake(std::string interfaceName) : FakeInterface(std::move(interfaceName)) {}

  HRESULT QueryInterface(REFIID, void** object) override {
    log("QueryInterface(" + name + ")");
    if (object) *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override {
    log("AddRef(" + name + ")");
    return static_cast<ULONG>(++references);
  }
  ULONG Release() override {
    // The count stops at 0, so a surplus Release cannot hide a reference taken later by AddRef.
    // After make, two Releases log "Release(locator)" and then "Release(locator) after the last
    // reference".
    if (references == 0) {
      log("Release(" + name + ") after the last reference");
      return 0;
    }
    log("Release(" + name + ")");
    return static_cast<ULONG>(--references);
  }
};

// Creates a fake kept until the next reset and returns it with one reference.
template <typename Type, typename... Arguments>
Type* make(Arguments&&... arguments) {
  auto object = std::make_unique<Type>(std::forward<Arguments>(arguments)...);
  // Taken before the move, which leaves `object` empty.
  Type* result = object.get();
  state().interfaces.push_back(std::move(object));
  return result;
}

class FakeClassObject final : public Fake<IWbemClassObject> {
 public:
  FakeClassObject(std::size_t index, FakeValue propertyValue)
      : Fake("object " + std::to_string(index)), value(std::move(propertyValue)) {}

  HRESULT Get(LPCWSTR property, LONG flags, VARIANT* out, CIMTYPE* type, LONG* flavor) override {
    log("Get(" + name + "," + narrow(property) + (flags || type || flavor ? ",extra" : "") + ")");
    // The caller owns the copied BSTR and frees it with VariantClear. Passing the length keeps any
    // zero units inside the text.
    if (const auto* text = std::get_if<std::u16string>(&value)) {
      const BSTR copy = SysAllocStringLen(text->data(), static_cast<UINT>(text->size()));
      // Returns before `out` is touched, so the caller's VARIANT never claims a string that was
      // not allocated.
      if (!copy) return E_OUTOFMEMORY;
      out->vt = VT_BSTR;
      out->bstrVal = copy;
    } else if (const auto* number = std::get_if<LONG>(&value)) {
      out->vt = VT_I4;
      out->lVal = *number;
    } else {
      // A null property is still a successful Get; only the type tells the caller that there is no
      // value.
      out->vt = VT_NULL;
    }
    return S_OK;
  }

 private:
  const FakeValue value;
};

class FakeEnumerator final : public Fake<IEnumWbemClassObject> {
 public:
  FakeEnumerator() : Fake("enumerator") {}

  HRESULT Next(LONG timeout, ULONG count, IWbemClassObject** objects, ULONG* returned) override {
    log("Next(" + std::to_string(timeout) + "," + std::to_string(count) + ")");
    State& run = state();
    *returned = 0;
    while (*returned < count) {
      // Tested before the end of the values, so with two values and nextFailsAfter 2 the third
      // object asked for gives nextFailure, not WBEM_S_FALSE.
      if (run.delivered == run.script.nextFailsAfter) return run.script.nextFailure;
      // A short batch still hands over its objects: with three values and a count of 2, the second
      // call returns WBEM_S_FALSE with *returned at 1.
      if (run.delivered == run.script.values.size()) return WBEM_S_FALSE;
      objects[(*returned)++] =
          make<FakeClassObject>(run.delivered, run.script.values[run.delivered]);
      // Raised only after the object is made, since the old count is both its index in the values
      // and the number in its name.
      ++run.delivered;
    }
    return WBEM_S_NO_ERROR;
  }
};

class FakeServices final : public Fake<IWbemServices> {
 public:
  FakeServices() : Fake("services") {}

  HRESULT ExecQuery(const BSTR language, const BSTR query, LONG flags, IWbemContext* context,
                    IEnumWbemClassObject** enumerator) override {
    // The length prefixes must agree with the texts: the module has to pass real BSTRs.
    const bool realTexts = language && query &&
                           SysStringLen(language) == std::char_traits<WideChar>::length(language) &&
                           SysStringLen(query) == std::char_traits<WideChar>::length(query);
    // Flags are logged in decimal: 0x10 | 0x20 appears as 48.
    log("ExecQuery(" + narrow(language) + "," + narrow(query) + "," + std::to_string(flags) +
        (context ? ",context" : "") + (realTexts ? "" : ",not a BSTR") + ")");
    *enumerator = nullptr;
    if (FAILED(state().script.execQuery)) return state().script.execQuery;
    *enumerator = make<FakeEnumerator>();
    return state().script.execQuery;
  }
};

class FakeLocator final : public Fake<IWbemLocator> {
 public:
  FakeLocator() : Fake("locator") {}

  HRESULT ConnectServer(const BSTR networkResource, const BSTR user, const BSTR password,
                        const BSTR locale, LONG securityFlags, const BSTR authority,
                        IWbemContext* context, IWbemServices** services) override {
    const bool extra = user || password || locale || securityFlags || authority || context;
    log("ConnectServer(" + narrow(networkResource) + (extra ? ",extra" : "") + ")");
    *services = nullptr;
    // On failure State's services pointer stays as it was, so a blanket call on some other proxy
    // is logged as "other".
    if (FAILED(state().script.connectServer)) return state().script.connectServer;
    *services = state().services = make<FakeServices>();
    return state().script.connectServer;
  }
};

}  // namespace

void reset(Script script) {
  State& run = state();
  run.script = std::move(script);
  run.events.clear();
  // Destroys the fakes whatever their reference counts, and logs nothing.
  run.interfaces.clear();
  // Cleared with the objects, as a later fake could be allocated at the old address and be taken
  // for the services.
  run.services = nullptr;
  run.delivered = 0;
  run.openInitialisations = 0;
}

// Refers to the live log, which later calls extend and reset empties; copy it to compare two
// moments.
const std::vector<std::string>& events() {
  return state().events;
}

// Matches plain text, so "Release(object 1" also counts object 10, and an empty prefix counts
// every event.
std::size_t countEvents(const std::string& prefix) {
  std::size_t count = 0;
  for (const std::string& event : state().events) {
    if (event.compare(0, prefix.size(), prefix) == 0) ++count;
  }
  return count;
}

int liveInterfaces() {
  int live = 0;
  for (const auto& object : state().interfaces) {
    if (object->references > 0) ++live;
  }
  return live;
}

int openInitialisations() {
  return state().openInitialisations;
}

}  // namespace fake_com

using fake_com::state;

HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit) {
  fake_com::log("CoInitializeEx(" + std::to_string(coInit) + (reserved ? ",reserved" : "") + ")");
  const HRESULT hr = state().script.coInitialize;
  // S_FALSE counts as well, because COM wants it balanced by CoUninitialize; a failure such as
  // RPC_E_CHANGED_MODE must not be balanced.
  if (SUCCEEDED(hr)) ++state().openInitialisations;
  return hr;
}

void CoUninitialize() {
  fake_com::log("CoUninitialize");
  // Not clamped: one CoUninitialize too many leaves -1 for the test to see.
  --state().openInitialisations;
}

// Wrong arguments change only the event, not the answer. The result is cast to IWbemLocator before
// it becomes a void pointer, because the caller reads it back as that type and the fake has a
// second base class.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid,
                         LPVOID* object) {
  const bool expected = clsid == CLSID_WbemLocator && !outer && context == CLSCTX_INPROC_SERVER &&
                        iid == IID_IWbemLocator;
  fake_com::log(expected ? "CoCreateInstance(WbemLocator)" : "CoCreateInstance(unexpected)");
  *object = nullptr;
  const HRESULT hr = state().script.coCreateInstance;
  if (FAILED(hr)) return hr;
  *object = static_cast<IWbemLocator*>(fake_com::make<fake_com::FakeLocator>());
  return hr;
}

HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD authnService, DWORD authzService,
                          OLECHAR* serverPrincipal, DWORD authnLevel, DWORD impLevel,
                          void* authInfo, DWORD capabilities) {
  // The null test matters before ConnectServer, when State's pointer is null too and a null proxy
  // would otherwise match it.
  const bool onServices = proxy && proxy == state().services;
  // With the usual constants the event reads "CoSetProxyBlanket(services,10,0,3,3,0)".
  fake_com::log("CoSetProxyBlanket(" + std::string(onServices ? "services" : "other") + "," +
                std::to_string(authnService) + "," + std::to_string(authzService) + "," +
                std::to_string(authnLevel) + "," + std::to_string(impLevel) + "," +
                std::to_string(capabilities) + (serverPrincipal || authInfo ? ",extra" : "") + ")");
  // Runs even when the scripted result is a failure, and before that result is read. The hook must
  // not call reset, which would replace the function while it is running.
  if (state().script.afterSetProxyBlanket) state().script.afterSetProxyBlanket();
  return state().script.setProxyBlanket;
}
