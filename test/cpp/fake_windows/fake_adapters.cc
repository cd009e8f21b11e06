// The scripted GetAdaptersAddresses: answers in script order and records every call.
//
// Records are chained through Next but not laid out in list order (the first sits at the start
// of the block, the others from its end backwards), so that a walk that steps through the block
// instead of following Next reads the wrong adapters.
#include "fake_adapters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "../allocation_hook.h"

namespace {

std::vector<FakeAdapterAnswer> script;
std::vector<FakeAdapterCall> calls;

// Bytes past an address's length that a reader must never show.
constexpr BYTE kUnusedAddressByte = 0xEE;

// The names stay in the script, which outlives the caller's walk of the block.
ULONG writeAdapters(const FakeAdapterAnswer& answer, PIP_ADAPTER_ADDRESSES block, ULONG size) {
  const std::vector<std::vector<BYTE>>& addresses = answer.addresses;
  const std::size_t count = addresses.size();
  if (count == 0) {
    ADD_FAILURE() << "a scripted success needs an adapter: Windows answers ERROR_NO_DATA instead";
    return ERROR_GEN_FAILURE;
  }
  if (!block || size < count * sizeof(IP_ADAPTER_ADDRESSES)) {
    ADD_FAILURE() << "the scripted adapters do not fit the caller's block of " << size << " bytes";
    return ERROR_GEN_FAILURE;
  }

  IP_ADAPTER_ADDRESSES* previous = nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t slot = i == 0 ? 0 : count - i;
    auto* record = new (block + slot) IP_ADAPTER_ADDRESSES{};
    record->Length = sizeof(IP_ADAPTER_ADDRESSES);
    record->IfIndex = static_cast<DWORD>(i + 1);
    std::memset(record->PhysicalAddress, kUnusedAddressByte, sizeof record->PhysicalAddress);
    const std::vector<BYTE>& address = addresses[i];
    EXPECT_LE(address.size(), sizeof record->PhysicalAddress) << "scripted address too long";
    const std::size_t length = std::min(address.size(), sizeof record->PhysicalAddress);
    std::copy_n(address.begin(), length, record->PhysicalAddress);  // memcpy: null data() if empty
    record->PhysicalAddressLength = static_cast<DWORD>(length);
    record->IfType = length == 6 ? IF_TYPE_ETHERNET_CSMACD : IF_TYPE_OTHER;
    if (i < answer.names.size())
      record->FriendlyName = const_cast<WideChar*>(answer.names[i].c_str());
    if (previous) previous->Next = record;
    previous = record;
  }
  return ERROR_SUCCESS;
}

}  // namespace

FakeAdapterAnswer listingAdapters(std::vector<std::vector<BYTE>> addresses,
                                  std::vector<std::u16string> names) {
  FakeAdapterAnswer answer;
  answer.addresses = std::move(addresses);
  answer.names = std::move(names);
  return answer;
}

FakeAdapterAnswer overflowNeeding(ULONG needed) {
  FakeAdapterAnswer answer;
  answer.result = ERROR_BUFFER_OVERFLOW;
  answer.sizeWritten = needed;
  return answer;
}

FakeAdapterAnswer failingWith(ULONG code) {
  FakeAdapterAnswer answer;
  answer.result = code;
  return answer;
}

void scriptAdapterAnswers(std::vector<FakeAdapterAnswer> answers) {
  script = std::move(answers);
  calls.clear();
}

const std::vector<FakeAdapterCall>& adapterCalls() {
  return calls;
}

ULONG GetAdaptersAddresses(ULONG family, ULONG flags, PVOID reserved,
                           PIP_ADAPTER_ADDRESSES addresses, PULONG size) {
  calls.push_back(
      {family, flags, reserved, addresses, size ? *size : 0, liveNothrowArraySize(addresses)});
  if (!size) return ERROR_INVALID_PARAMETER;
  if (calls.size() > script.size()) return ERROR_GEN_FAILURE;

  const FakeAdapterAnswer& answer = script[calls.size() - 1];
  ULONG result = answer.result;
  if (result == ERROR_SUCCESS) result = writeAdapters(answer, addresses, *size);
  if (answer.sizeWritten) *size = *answer.sizeWritten;
  return result;
}
