// A scripted stand-in for COM and WMI, under the Windows procedure's inventory query.
//
// It answers CoInitializeEx, CoUninitialize, CoCreateInstance, CoSetProxyBlanket and the four
// WMI interfaces as a script says: each stage can fail with a chosen HRESULT, the query delivers
// chosen values (strings, a null or a number), and Next can fail after some objects. Every call
// and every Release is written to an event log, so that tests can check what was asked, what was
// released and in which order. Interfaces stay allocated until the next reset, so a Release too
// many is logged instead of touching freed memory.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "fake_windows_api.h"

namespace fake_com {

// The value of one delivered object's property: a string (VT_BSTR), null (VT_NULL) or a number
// (VT_I4).
using FakeValue = std::variant<std::u16string, std::nullptr_t, LONG>;

struct Script {
  HRESULT coInitialize = S_OK;
  HRESULT coCreateInstance = S_OK;
  HRESULT connectServer = S_OK;
  HRESULT setProxyBlanket = S_OK;
  HRESULT execQuery = S_OK;
  std::vector<FakeValue> values;  // one object per value, in this order
  std::size_t nextFailsAfter = std::numeric_limits<std::size_t>::max();  // objects before failing
  HRESULT nextFailure = static_cast<HRESULT>(0x80041001);                // WBEM_E_FAILED
  std::function<void()> afterSetProxyBlanket;  // runs once the blanket call has been logged
};

// Starts a new run with `script`: clears the log and drops every interface of the last run.
void reset(Script script);

// Every call and Release so far, e.g. "CoInitializeEx(2)", "Next(-1,1)", "Get(object 0,UUID)",
// "Release(object 0)", "Release(enumerator)", "CoUninitialize".
const std::vector<std::string>& events();

// How many events start with `prefix`.
std::size_t countEvents(const std::string& prefix);

// How many interfaces of this run still hold a reference.
int liveInterfaces();

// Successful CoInitializeEx calls not yet balanced by CoUninitialize.
int openInitialisations();

}  // namespace fake_com
