// COM apartments and object creation, as ole32 gives them, for the one class the module creates.
//
// Apartment membership is per thread, as on Windows: a thread joins one concurrency model and
// stays in it until its last CoUninitialize, and every successful CoInitializeEx (S_OK or
// S_FALSE) is balanced by one CoUninitialize. There is no remote side, so proxy security settings
// are accepted as they are.
#include "win_api.h"
#include "wmi_locator.h"

namespace {

// COINIT_DISABLE_OLE1DDE and COINIT_SPEED_OVER_MEMORY are accepted and have nothing to change.
constexpr DWORD kKnownCoInitFlags = COINIT_APARTMENTTHREADED | 0x4 | 0x8;

// The calling thread's membership: its model and how many initialisations are still open.
struct Apartment {
  DWORD model = 0;
  unsigned openCount = 0;
};

thread_local Apartment apartment;

}  // namespace

HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit) {
  if (reserved || (coInit & ~kKnownCoInitFlags) != 0) return E_INVALIDARG;
  const DWORD model = coInit & COINIT_APARTMENTTHREADED;
  if (apartment.openCount == 0) {
    apartment = {model, 1};
    return S_OK;
  }
  if (apartment.model != model) return RPC_E_CHANGED_MODE;
  ++apartment.openCount;
  return S_FALSE;
}

void CoUninitialize() {
  // A call without an open initialisation is ignored, as ole32 does.
  if (apartment.openCount > 0) --apartment.openCount;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid,
                         LPVOID* object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (apartment.openCount == 0) return CO_E_NOTINITIALIZED;
  if (outer) return CLASS_E_NOAGGREGATION;
  if (clsid != CLSID_WbemLocator || (context & CLSCTX_INPROC_SERVER) == 0) {
    return REGDB_E_CLASSNOTREG;
  }
  return createWbemLocator(iid, object);
}

HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD, DWORD, OLECHAR*, DWORD, DWORD, void*, DWORD) {
  return proxy ? S_OK : E_INVALIDARG;
}
