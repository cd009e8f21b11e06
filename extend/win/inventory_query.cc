// The inventory query over COM and WMI, which gives Windows its product UUID.
//
// Interfaces are held by owners that release them in reverse order of acquisition, and the
// apartment is left only after all of them are gone. Marker lines go out once everything of the
// call has been released.
#include "inventory_query.h"

#include <algorithm>
#include <new>
#include <string>

#include "com_ref.h"
#include "../diagnostic_output.h"

const InventoryQueryRow InventoryQueryTable[kInventoryRowCount] = {
    {"SELECT * FROM Win32_NetworkAdapter WHERE (MACAddress IS NOT NULL) AND (NOT (PNPDeviceID "
     "LIKE 'ROOT%'))",
     OLESTR("PNPDeviceID")},
    {"SELECT * FROM Win32_DiskDrive WHERE (SerialNumber IS NOT NULL) AND (MediaType LIKE 'Fixed "
     "hard disk%')",
     OLESTR("SerialNumber")},
    {"SELECT * FROM Win32_BaseBoard WHERE (SerialNumber IS NOT NULL)", OLESTR("SerialNumber")},
    {"SELECT * FROM Win32_Processor WHERE (ProcessorId IS NOT NULL)", OLESTR("ProcessorId")},
    {"SELECT * FROM Win32_ComputerSystemProduct WHERE (UUID IS NOT NULL)", OLESTR("UUID")},
    {"SELECT * FROM Win32_BaseBoard WHERE (Product IS NOT NULL)", OLESTR("Product")},
    {"SELECT * FROM Win32_NetworkAdapter WHERE (MACAddress IS NOT NULL) AND (NOT (PNPDeviceID "
     "LIKE 'ROOT%'))",
     OLESTR("MACAddress")},
};

namespace {

constexpr int kSmallTextUnits = 256;

// Owns one BSTR.
class BstrText {
 public:
  // Converts the 8-bit `text` through the system ANSI code page; holds null on failure.
  explicit BstrText(const char* text) {
    // The table's texts fit on the stack and convert in one call; a longer one is measured first
    // and converted into its BSTR.
    WideChar stackUnits[kSmallTextUnits];
    int units = MultiByteToWideChar(CP_ACP, 0, text, -1, stackUnits, kSmallTextUnits);
    if (units > 0) {
      value = SysAllocStringLen(stackUnits, static_cast<UINT>(units - 1));
      return;
    }
    units = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (units <= 0) return;
    value = SysAllocStringLen(nullptr, static_cast<UINT>(units - 1));
    if (value && MultiByteToWideChar(CP_ACP, 0, text, -1, value, units) != units) {
      SysFreeString(value);
      value = nullptr;
    }
  }
  // Copies the wide literal `text`, whose length is known without a scan.
  template <std::size_t N>
  explicit BstrText(const WideChar (&text)[N]) : value(SysAllocStringLen(text, N - 1)) {}
  BstrText(const BstrText&) = delete;
  BstrText& operator=(const BstrText&) = delete;
  ~BstrText() { SysFreeString(value); }

  BSTR get() const { return value; }

 private:
  BSTR value = nullptr;
};

// Owns the contents of one VARIANT.
class VariantValue {
 public:
  VariantValue() { VariantInit(&value); }
  VariantValue(const VariantValue&) = delete;
  VariantValue& operator=(const VariantValue&) = delete;
  ~VariantValue() { VariantClear(&value); }

  VARIANT* get() { return &value; }
  // The string it holds, or null when it holds something else.
  BSTR text() const { return value.vt == VT_BSTR ? value.bstrVal : nullptr; }

 private:
  VARIANT value;
};

struct Outcome {
  int code;
  std::string marker;  // empty: no marker line
};

// Copies at most 127 units of the BSTR `text` (up to its first NUL) into `entry`, then closes
// the gaps of every space.
void storeValue(BSTR text, InventoryEntry& entry) {
  const int units =
      text ? static_cast<int>(std::min<UINT>(SysStringLen(text), kInventoryEntryUnits - 1)) : 0;
  // The usual value has neither a NUL nor a space: one copy, and a test without early exit
  // that the compiler can run over many units at a time.
  bool plain = true;
  for (int i = 0; i < units; ++i) {
    const WideChar unit = text[i];
    entry.text[i] = unit;
    plain &= (unit != 0) & (unit != WideChar(' '));
  }
  entry.text[units] = 0;
  if (plain) return;
  int length = 0;
  while (length < units && entry.text[length] != 0) ++length;
  *std::remove(entry.text, entry.text + length, WideChar(' ')) = 0;
}

void readValue(IWbemClassObject* object, const WideChar* propertyName, InventoryEntry& entry) {
  VariantValue value;
  // The HRESULT of Get is not examined: a value that cannot be read leaves an empty entry.
  object->Get(propertyName, 0, value.get(), nullptr, nullptr);
  storeValue(value.text(), entry);
}

// Everything between COM initialisation and uninitialisation; all interfaces are released when
// it returns.
Outcome queryInApartment(const InventoryQueryRow& row, InventoryEntry* entries, int limit) {
  ComRef<IWbemLocator> locator;
  if (FAILED(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                              locator.putVoid()))) {
    return {kSetupFailed, "s3"};
  }

  ComRef<IWbemServices> services;
  {
    const BstrText name(OLESTR("ROOT\\CimV2"));
    const HRESULT hr = name.get() ? locator->ConnectServer(name.get(), nullptr, nullptr, nullptr, 0,
                                                           nullptr, nullptr, services.put())
                                  : E_OUTOFMEMORY;
    if (FAILED(hr)) return {kSetupFailed, "s4" + std::to_string(hr)};
  }

  if (FAILED(CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                               RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                               EOAC_NONE))) {
    return {kSetupFailed, "s5"};
  }

  ComRef<IEnumWbemClassObject> enumerator;
  {
    const BstrText language(OLESTR("WQL"));
    const BstrText query(row.queryText);
    if (!language.get() || !query.get()) return {kQueryFailed, ""};
    if (FAILED(services->ExecQuery(language.get(), query.get(),
                                   WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                                   enumerator.put()))) {
      return {kQueryFailed, ""};
    }
  }

  int count = 0;
  while (count < limit) {
    ComRef<IWbemClassObject> object;
    ULONG returned = 0;
    if (FAILED(enumerator->Next(WBEM_INFINITE, 1, object.put(), &returned))) {
      return {kQueryFailed, ""};
    }
    if (returned == 0 || !object.get()) break;
    readValue(object.get(), row.propertyName, entries[count]);
    ++count;
  }
  return {count, ""};
}

}  // namespace

int queryInventory(int row, InventoryEntry* entries, int capacity) {
  if (row < 0 || row >= kInventoryRowCount) return kQueryFailed;
  const int limit = std::clamp(capacity, 0, kInventoryEntryLimit);

  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
    writeLine("s1");
    return kSetupFailed;
  }
  Outcome outcome;
  try {
    outcome = queryInApartment(InventoryQueryTable[row], entries, limit);
  } catch (...) {
    // Only allocation can throw here; whatever was obtained is already released.
    outcome = {kQueryFailed, ""};
  }
  CoUninitialize();
  if (!outcome.marker.empty()) writeLine(outcome.marker);
  return outcome.code;
}
