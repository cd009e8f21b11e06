// One WMI inventory query: a fixed row of query text and property, read into text slots.
//
// Each call initialises COM for the calling thread, connects to "ROOT\CimV2", runs the row's
// WQL statement and reads the row's property of every object, with its spaces removed. Nothing
// survives the call.
#pragma once

#include "windows_api.h"

struct InventoryQueryRow {
  const char* queryText;
  const WideChar* propertyName;
};

constexpr int kInventoryRowCount = 7;
extern const InventoryQueryRow InventoryQueryTable[kInventoryRowCount];

// The row of the system product UUID (Win32_ComputerSystemProduct.UUID).
constexpr int kProductUuidRow = 4;

constexpr int kInventoryEntryUnits = 128;
constexpr int kInventoryEntryLimit = 256;

// One value: NUL-terminated UTF-16 text of at most 127 units.
struct InventoryEntry {
  WideChar text[kInventoryEntryUnits];
};

// queryInventory's results besides a number of objects.
constexpr int kSetupFailed = -2;  // COM or the connection to WMI cannot be set up
constexpr int kQueryFailed = -3;  // the query or the reading of its results fails

// Runs row `row` and fills entries 0.. (at most `capacity` and 256); returns the number of
// objects read, kSetupFailed (writing the marker of the step that failed: "s1", "s3", "s4<hr>"
// or "s5") or kQueryFailed. The marker of a query that ran ("s6") is its caller's to write.
int queryInventory(int row, InventoryEntry* entries, int capacity);
