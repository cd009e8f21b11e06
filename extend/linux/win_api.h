// The subset of the Windows API that the module uses, for platforms that lack it.
//
// Names, types, constants and calling contracts follow the Windows SDK, so that the shared code
// reads the same on both platforms. What stands behind them is the module's own layer:
// adapter_list_linux.cc (IP Helper, from the kernel's link list), com_linux.cc (apartments and
// object creation), oleaut_linux.cc (BSTR, VARIANT), code_page_linux.cc (code pages) and
// wmi_linux.cc (the WMI classes the module reads). Wide texts are UTF-16 in char16_t, since wchar_t is 32-bit here.
#pragma once

#include <sys/socket.h>  // AF_UNSPEC, 0 as on Windows

#include <cstdint>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;  // Windows' long is 32-bit on every target.
using UINT = unsigned int;
using BOOL = int;
using HRESULT = std::int32_t;
using WCHAR = char16_t;
using OLECHAR = WCHAR;
using BSTR = OLECHAR*;
using LPCWSTR = const WCHAR*;
using LPWSTR = WCHAR*;
using LPCSTR = const char*;
using LPSTR = char*;
using LPBOOL = BOOL*;
using PVOID = void*;
using LPVOID = void*;
using PULONG = ULONG*;
using VARTYPE = std::uint16_t;
using CIMTYPE = LONG;

#define OLESTR(text) u##text
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

// HRESULTs, with the values Windows gives them.
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
constexpr HRESULT WBEM_S_NO_ERROR = 0;
constexpr HRESULT WBEM_S_FALSE = 1;
constexpr HRESULT WBEM_E_NOT_FOUND = static_cast<HRESULT>(0x80041002);
constexpr HRESULT WBEM_E_INVALID_PARAMETER = static_cast<HRESULT>(0x80041008);
constexpr HRESULT WBEM_E_INVALID_NAMESPACE = static_cast<HRESULT>(0x8004100E);
constexpr HRESULT WBEM_E_INVALID_CLASS = static_cast<HRESULT>(0x80041010);
constexpr HRESULT WBEM_E_INVALID_QUERY_TYPE = static_cast<HRESULT>(0x80041011);
constexpr HRESULT WBEM_E_INVALID_QUERY = static_cast<HRESULT>(0x80041017);

// Win32 error codes.
constexpr ULONG ERROR_SUCCESS = 0;
constexpr ULONG ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr ULONG ERROR_GEN_FAILURE = 31;
constexpr ULONG ERROR_INVALID_PARAMETER = 87;
constexpr ULONG ERROR_BUFFER_OVERFLOW = 111;
constexpr ULONG ERROR_NO_DATA = 232;

// ---- IP Helper ----------------------------------------------------------------------------

constexpr int MAX_ADAPTER_ADDRESS_LENGTH = 8;
constexpr ULONG IF_TYPE_OTHER = 1;
constexpr ULONG IF_TYPE_ETHERNET_CSMACD = 6;
constexpr ULONG IF_TYPE_SOFTWARE_LOOPBACK = 24;

// One adapter, as GetAdaptersAddresses chains them in the caller's block. Only the fields the
// module and its tests read are carried.
struct IP_ADAPTER_ADDRESSES {
  ULONG Length;  // sizeof the record
  DWORD IfIndex;
  IP_ADAPTER_ADDRESSES* Next;
  BYTE PhysicalAddress[MAX_ADAPTER_ADDRESS_LENGTH];
  DWORD PhysicalAddressLength;
  DWORD IfType;
};
using PIP_ADAPTER_ADDRESSES = IP_ADAPTER_ADDRESSES*;

// Fills `addresses` (of `*size` bytes) with every network interface and returns ERROR_SUCCESS;
// or returns ERROR_BUFFER_OVERFLOW and the size needed in `*size`; or another error code.
ULONG GetAdaptersAddresses(ULONG family, ULONG flags, PVOID reserved,
                           PIP_ADAPTER_ADDRESSES addresses, PULONG size);

// ---- COM ----------------------------------------------------------------------------------

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
using CLSID = GUID;
using IID = GUID;
using REFCLSID = const CLSID&;
using REFIID = const IID&;

bool operator==(const GUID& a, const GUID& b);
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }

extern const IID IID_IUnknown;
extern const CLSID CLSID_WbemLocator;
extern const IID IID_IWbemLocator;
extern const IID IID_IWbemServices;
extern const IID IID_IEnumWbemClassObject;
extern const IID IID_IWbemClassObject;

enum COINIT : DWORD { COINIT_MULTITHREADED = 0x0, COINIT_APARTMENTTHREADED = 0x2 };
enum CLSCTX : DWORD { CLSCTX_INPROC_SERVER = 0x1 };
constexpr DWORD RPC_C_AUTHN_WINNT = 10;
constexpr DWORD RPC_C_AUTHZ_NONE = 0;
constexpr DWORD RPC_C_AUTHN_LEVEL_CALL = 3;
constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;
constexpr DWORD EOAC_NONE = 0;

struct IUnknown {
  virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;  // objects go away through Release only
};

// Places the calling thread in a COM apartment: S_OK, S_FALSE when it already is in that model
// (balanced by its own CoUninitialize), RPC_E_CHANGED_MODE when it is in the other one.
HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
// Ends one successful CoInitializeEx of the calling thread.
void CoUninitialize();
// Creates an object of a class the layer provides (only CLSID_WbemLocator).
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid,
                         LPVOID* object);
// Accepts the security settings of a proxy; there is no remote side to apply them to.
HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD authnService, DWORD authzService,
                          OLECHAR* serverPrincipal, DWORD authnLevel, DWORD impLevel,
                          void* authInfo, DWORD capabilities);

// ---- OLE Automation -----------------------------------------------------------------------

enum VARENUM : VARTYPE { VT_EMPTY = 0, VT_NULL = 1, VT_I4 = 3, VT_BSTR = 8 };

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONG lVal;
    BSTR bstrVal;
  };
};

// A length-prefixed copy of `text`, or null when it cannot be allocated (or `text` is null).
BSTR SysAllocString(const OLECHAR* text);
// A BSTR of `length` units copied from `text` (left uninitialised when `text` is null), or null
// when it cannot be allocated.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);
void VariantInit(VARIANT* value);
HRESULT VariantClear(VARIANT* value);

// ---- Code pages ---------------------------------------------------------------------------

// The system ANSI code page here is UTF-8.
constexpr UINT CP_ACP = 0;
constexpr UINT CP_UTF8 = 65001;

// Windows' two-call conversions: with no output buffer they return the size needed (the
// terminator included when `length` is -1); 0 on failure.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR text, int length, LPWSTR out,
                        int outSize);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR text, int length, LPSTR out,
                        int outSize, LPCSTR defaultChar, LPBOOL usedDefault);

// ---- WMI ----------------------------------------------------------------------------------

enum WBEM_GENERIC_FLAG_TYPE : LONG {
  WBEM_FLAG_RETURN_IMMEDIATELY = 0x10,
  WBEM_FLAG_FORWARD_ONLY = 0x20,
};
enum WBEM_TIMEOUT_TYPE : std::uint32_t { WBEM_NO_WAIT = 0, WBEM_INFINITE = 0xFFFFFFFF };

struct IWbemContext;

struct IWbemClassObject : IUnknown {
  virtual HRESULT Get(LPCWSTR name, LONG flags, VARIANT* value, CIMTYPE* type, LONG* flavor) = 0;
};

struct IEnumWbemClassObject : IUnknown {
  virtual HRESULT Next(LONG timeout, ULONG count, IWbemClassObject** objects,
                       ULONG* returned) = 0;
};

struct IWbemServices : IUnknown {
  virtual HRESULT ExecQuery(const BSTR language, const BSTR query, LONG flags,
                            IWbemContext* context, IEnumWbemClassObject** enumerator) = 0;
};

struct IWbemLocator : IUnknown {
  virtual HRESULT ConnectServer(const BSTR networkResource, const BSTR user, const BSTR password,
                                const BSTR locale, LONG securityFlags, const BSTR authority,
                                IWbemContext* context, IWbemServices** services) = 0;
};
