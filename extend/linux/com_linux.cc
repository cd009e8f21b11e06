// COM apartments and object creation, as ole32 gives them, for the one class the module creates.
//
// Apartment membership is per thread, as on Windows: a thread joins one concurrency model and
// stays in it until its last CoUninitialize, and every successful CoInitializeEx (S_OK or
// S_FALSE) is balanced by one CoUninitialize. There is no remote side, so proxy security settings
// are accepted as they are.
#include <cstring>

#include "win_api.h"
#include "wmi_locator.h"

const IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const CLSID CLSID_WbemLocator = {
    0x4590F811, 0x1D3A, 0x11D0, {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
const IID IID_IWbemLocator = {
    0xDC12A687, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
const IID IID_IWbemServices = {
    0x9556DC99, 0x828C, 0x11CF, {0xA3, 0x7E, 0x00, 0xAA, 0x00, 0x32, 0x40, 0xC7}};
const IID IID_IEnumWbemClassObject = {
    0x027947E1, 0xD731, 0x11CE, {0xA3, 0x57, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
const IID IID_IWbemClassObject = {
    0xDC12A681, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};

bool operator==(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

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
