// The one entry from the COM layer into the WMI layer: making the locator object.
#pragma once

#include "win_api.h"

// Creates a WMI locator and returns it as `iid` (IID_IWbemLocator or IID_IUnknown) in `*object`
// with one reference; E_NOINTERFACE for any other interface, E_OUTOFMEMORY when it cannot be
// allocated.
HRESULT createWbemLocator(REFIID iid, void** object);
