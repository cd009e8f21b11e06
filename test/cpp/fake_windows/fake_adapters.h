// A scripted GetAdaptersAddresses under the Windows procedure, for the answers that no
// machine gives on demand: overflow twice, success then failure, odd address lengths.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "fake_windows_api.h"

// One scripted answer of GetAdaptersAddresses.
struct FakeAdapterAnswer {
  ULONG result = ERROR_SUCCESS;
  std::optional<ULONG> sizeWritten;          // put in *size before returning, whatever the result
  std::vector<std::vector<BYTE>> addresses;  // one adapter each, in list order, on ERROR_SUCCESS
  std::vector<std::u16string> names;         // their friendly names, in order; beyond: null
};

// What one call was given.
struct FakeAdapterCall {
  ULONG family;
  ULONG flags;
  PVOID reserved;
  PIP_ADAPTER_ADDRESSES block;
  ULONG sizeOnEntry;
  std::size_t blockSize;  // of the live nothrow array block at `block` (allocation_hook.h), or 0
};

// An ERROR_SUCCESS answer listing one adapter per address, the first ones named by `names`.
FakeAdapterAnswer listingAdapters(std::vector<std::vector<BYTE>> addresses,
                                  std::vector<std::u16string> names = {});
// An ERROR_BUFFER_OVERFLOW answer that reports `needed` bytes.
FakeAdapterAnswer overflowNeeding(ULONG needed);
// An answer with error `code` that leaves *size alone.
FakeAdapterAnswer failingWith(ULONG code);

// Replaces the script and forgets earlier calls; a call beyond the script gets ERROR_GEN_FAILURE.
void scriptAdapterAnswers(std::vector<FakeAdapterAnswer> answers);

// The calls made since the script was last set, in order.
const std::vector<FakeAdapterCall>& adapterCalls();
