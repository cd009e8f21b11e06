// The few Windows API names the Windows procedure (extend/win/) speaks, so that the same procedure
// compiles on Linux for its tests.
//
// Names, types, values and calling contracts follow the Windows SDK. Behind them are the tests'
// own pieces: the scripted IP Helper (fake_adapters.h) and COM/WMI (fake_com.h), and plain BSTRs,
// VARIANTs and code pages (fake_windows_api.cc), whose system ANSI code page is UTF-8. Wide texts
// are UTF-16 in char16_t, since wchar_t is 32-bit here. windows_api.h includes this file on every
// platform but Windows; nothing of it is part of the add-on.
#pragma once

#include <sys/socket.h>  // AF_UNSPEC, 0 as on Windows

#include <cstdint>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;  // Windows' long is 32-bit on every target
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

// The UTF-16 code unit of the platform's wide texts.
using WideChar = char16_t;

#define OLESTR(text) u##text
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

// HRESULTs, with the values Windows gives them.
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
constexpr HRESULT WBEM_S_NO_ERROR = 0;
constexpr HRESULT WBEM_S_FALSE = 1;
constexpr HRESULT WBEM_E_INVALID_NAMESPACE = static_cast<HRESULT>(0x8004100E);
constexpr HRESULT WBEM_E_INVALID_QUERY = static_cast<HRESULT>(0x80041017);

// Win32 error codes.
constexpr ULONG ERROR_SUCCESS = 0;
constexpr ULONG ERROR_GEN_FAILURE = 31;
constexpr ULONG ERROR_INVALID_PARAMETER = 87;
constexpr ULONG ERROR_BUFFER_OVERFLOW = 111;
constexpr ULONG ERROR_NO_DATA = 232;

// ---- IP Helper ----------------------------------------------------------------------------

constexpr int MAX_ADAPTER_ADDRESS_LENGTH = 8;
constexpr ULONG IF_TYPE_OTHER = 1;
constexpr ULONG IF_TYPE_ETHERNET_CSMACD = 6;

// One adapter, as GetAdaptersAddresses chains them in the caller's block; only the fields the
// procedure and its tests read.
struct IP_ADAPTER_ADDRESSES {
  ULONG Length;  // sizeof the record
  DWORD IfIndex;
  IP_ADAPTER_ADDRESSES* Next;
  BYTE PhysicalAddress[MAX_ADAPTER_ADDRESS_LENGTH];
  DWORD PhysicalAddressLength;
  DWORD IfType;
  WideChar* FriendlyName;  // the adapter's name as the user sees it, or null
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

extern const CLSID CLSID_WbemLocator;
extern const IID IID_IWbemLocator;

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

HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
void CoUninitialize();
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid,
                         LPVOID* object);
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

// A BSTR of `length` units copied from `text` (left unset when `text` is null) and terminated,
// preceded by its length in bytes; null when it cannot be allocated.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);
void VariantInit(VARIANT* value);
// Frees a VT_BSTR value's string and leaves the VARIANT empty.
HRESULT VariantClear(VARIANT* value);

// ---- Code pages ---------------------------------------------------------------------------

// The system ANSI code page, which is UTF-8 here, and the only one converted.
constexpr UINT CP_ACP = 0;
constexpr UINT CP_UTF8 = 65001;

// Windows' two-call conversions: with `outSize` 0 they return the size needed (the terminator
// included when `length` is -1), else the units written, or 0 when `out` is too small or the
// code page is not CP_ACP. Malformed input converts to U+FFFD, as without MB_ERR_INVALID_CHARS.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR text, int length, LPWSTR out,
                        int outSize);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR text, int length, LPSTR out,
                        int outSize, LPCSTR defaultChar, LPBOOL usedDefault);

// ---- WMI ----------------------------------------------------------------------------------

enum WBEM_GENERIC_FLAG_TYPE : LONG {
  WBEM_FLAG_RETURN_IMMEDIATELY = 0x10,
  WBEM_FLAG_FORWARD_ONLY = 0x20,
};
enum WBEM_TIMEOUT_TYPE : std::uint32_t { WBEM_INFINITE = 0xFFFFFFFF };

struct IWbemContext;

struct IWbemClassObject : IUnknown {
  virtual HRESULT Get(LPCWSTR name, LONG flags, VARIANT* value, CIMTYPE* type, LONG* flavor) = 0;
};

struct IEnumWbemClassObject : IUnknown {
  virtual HRESULT Next(LONG timeout, ULONG count, IWbemClassObject** objects, ULONG* returned) = 0;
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
