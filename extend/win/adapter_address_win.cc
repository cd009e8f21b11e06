// The first adapter's hardware address from IP Helper's GetAdaptersAddresses.
//
// The list is asked for twice: once into a block of a fixed first size, which measures a longer
// list, and once into a block that holds it; the first adapter in the list whose address has six
// bytes counts.
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "../hardware_values.h"
#include "windows_api.h"

namespace {

// The size of the first block handed to GetAdaptersAddresses; a longer list is measured by it.
constexpr ULONG kFirstAdapterBlockSize = 368;

// Further calls after a second call that found the list grown. Each is needed only when an
// adapter appeared in the few microseconds since the call before, so one almost always does;
// three cover a burst of adapters being created (a container or VPN starting up) and still bound
// the cost when something adds adapters without pause. Windows' own guidance tries three times.
constexpr int kOverflowRetries = 3;

using AdapterBlock = std::unique_ptr<std::uint8_t[]>;

AdapterBlock allocateBlock(ULONG size) {
  return AdapterBlock(new (std::nothrow) std::uint8_t[size]);
}

// Gives the old block back before taking one of `size` bytes; false when none can be had.
bool replaceBlock(AdapterBlock& block, ULONG size) {
  block.reset();
  block = allocateBlock(size);
  return block != nullptr;
}

ULONG callGetAdaptersAddresses(const AdapterBlock& block, ULONG* size) {
  return GetAdaptersAddresses(AF_UNSPEC, 0, nullptr,
                              reinterpret_cast<PIP_ADAPTER_ADDRESSES>(block.get()), size);
}

// `text` (UTF-16, NUL-terminated) in UTF-8; a lone surrogate becomes U+FFFD.
std::string toUtf8(const WideChar* text) {
  std::string utf8;
  for (; text && *text; ++text) {
    std::uint32_t code = static_cast<std::uint16_t>(*text);
    if (code >= 0xD800 && code < 0xDC00 && text[1] >= 0xDC00 && text[1] < 0xE000) {
      code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<std::uint16_t>(text[1]) - 0xDC00);
      ++text;
    } else if (code >= 0xD800 && code < 0xE000) {
      code = 0xFFFD;
    }
    if (code < 0x80) {
      utf8 += static_cast<char>(code);
    } else if (code < 0x800) {
      utf8 += static_cast<char>(0xC0 | (code >> 6));
      utf8 += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      utf8 += static_cast<char>(0xE0 | (code >> 12));
      utf8 += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      utf8 += static_cast<char>(0xF0 | (code >> 18));
      utf8 += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      utf8 += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return utf8;
}

}  // namespace

// The list gives the address each adapter uses now; it says nothing of its kind or of its parent
// device, which stay unknown.
bool readFirstAdapter(AdapterChoice* choice) {
  AdapterAddress* address = &choice->address;
  ULONG size = kFirstAdapterBlockSize;
  AdapterBlock block = allocateBlock(size);
  if (!block) return false;

  if (callGetAdaptersAddresses(block, &size) == ERROR_BUFFER_OVERFLOW &&
      !replaceBlock(block, size)) {
    return false;
  }
  // The second call decides, also after a first call that succeeded: the list may have changed.
  ULONG result = callGetAdaptersAddresses(block, &size);
  // An adapter that appeared since the call before makes the list outgrow the block; the call
  // that says so has measured the list anew, so a block of that size is tried again.
  for (int retry = 0; result == ERROR_BUFFER_OVERFLOW && retry < kOverflowRetries; ++retry) {
    if (!replaceBlock(block, size)) return false;
    result = callGetAdaptersAddresses(block, &size);
  }
  if (result != ERROR_SUCCESS) return false;

  const auto* list = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(block.get());
  for (const IP_ADAPTER_ADDRESSES* adapter = list; adapter; adapter = adapter->Next) {
    if (adapter->PhysicalAddressLength == address->size()) {
      for (std::size_t i = 0; i < address->size(); ++i) (*address)[i] = adapter->PhysicalAddress[i];
      choice->permanent = Known::no;
      // The name only describes the choice: without memory for it, the address still counts.
      try {
        choice->interfaceName = toUtf8(adapter->FriendlyName);
      } catch (...) {
        choice->interfaceName.clear();
      }
      return true;
    }
  }
  return false;
}
