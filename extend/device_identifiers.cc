// The two identifiers: where each hardware value comes from and how it meets the salt.
//
// Servers store these identifiers, so the texts digested here (upper-case hyphenated address,
// space-free UUID, the "11111" fallback) and the order of the lines are fixed.
#include "device_identifiers.h"

#include <memory>
#include <new>

#include "diagnostic_output.h"
#include "inventory_query.h"
#include "md5_digest.h"
#include "platform.h"

namespace {

// Further calls after a second call that found the list grown. Each is needed only when an
// adapter appeared in the few microseconds since the call before, so one almost always does;
// three cover a burst of adapters being created (a container or VPN starting up) and still bound
// the cost when something adds adapters without pause. Windows' own guidance tries three times.
constexpr int kOverflowRetries = 3;
constexpr int kUuidCapacity = 10;
const WideChar kQueryFailedText[] = {'1', '1', '1', '1', '1', 0};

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

// "00-11-22-33-44-55": longer than a string keeps without a heap block, so it is made on the stack.
using AddressText = char[17];

// "%02X-%02X-%02X-%02X-%02X-%02X" of the six bytes, without the cost of a format call.
void formatAddress(const BYTE* address, AddressText& text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (int i = 0; i < 6; ++i) {
    text[3 * i] = kDigits[address[i] >> 4];
    text[3 * i + 1] = kDigits[address[i] & 0x0F];
    if (i < 5) text[3 * i + 2] = '-';
  }
}

// readAdapterAddress into `text`; false when there is no address.
bool findAdapterAddress(AddressText& text) {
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
    if (adapter->PhysicalAddressLength == 6) {
      formatAddress(adapter->PhysicalAddress, text);
      return true;
    }
  }
  return false;
}

constexpr std::size_t kSmallAnsiBytes = 512;

// A wide text in the system ANSI code page, in a buffer of its own (on the stack for any UUID
// text, which converts in one call); empty when it cannot be converted.
class AnsiText {
 public:
  explicit AnsiText(const WideChar* wide) {
    int size =
        WideCharToMultiByte(CP_ACP, 0, wide, -1, stackText, sizeof stackText, nullptr, nullptr);
    if (size > 0) {
      text = std::string_view(stackText);  // up to the first NUL
      return;
    }
    size = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return;
    large.reset(new (std::nothrow) char[static_cast<std::size_t>(size)]);
    if (!large) return;
    if (WideCharToMultiByte(CP_ACP, 0, wide, -1, large.get(), size, nullptr, nullptr) != size) {
      return;
    }
    text = std::string_view(large.get());
  }
  AnsiText(const AnsiText&) = delete;
  AnsiText& operator=(const AnsiText&) = delete;

  std::string_view view() const { return text; }

 private:
  char stackText[kSmallAnsiBytes];
  std::unique_ptr<char[]> large;
  std::string_view text;
};

// Feeds `bytes` in pieces that an update call's 32-bit count can hold.
void feed(Md5Digest& digest, std::string_view bytes) {
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  while (bytes.size() > kPiece) {
    digest.update(bytes.data(), static_cast<std::uint32_t>(kPiece));
    bytes.remove_prefix(kPiece);
  }
  digest.update(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

}  // namespace

std::string echoSalt(const char* text) {
  std::string salt = text ? text : "";
  writeLine(salt);
  return salt;
}

std::string readAdapterAddress() {
  AddressText text;
  return findAdapterAddress(text) ? std::string(text, sizeof text) : std::string();
}

std::string composeIdentifier(std::string_view value, std::string_view salt) {
  if (value.empty()) return {};
  // MD5 is a stream: the value's bytes then the salt's digest as their concatenation would.
  Md5Digest digest;
  feed(digest, value);
  feed(digest, salt);
  return digest.toHexString();
}

std::string computeAdapterIdentifier(std::string_view salt) {
  AddressText text;
  if (!findAdapterAddress(text)) return {};
  const std::string_view address(text, sizeof text);
  writeLine(address);
  return composeIdentifier(address, salt);
}

std::string computeUuidIdentifier(std::string_view salt) {
  InventoryEntry entries[kUuidCapacity];
  const int code = queryInventory(kProductUuidRow, entries, kUuidCapacity);
  writeResultCodeLine(code);

  // The query leaves every entry it counts NUL-terminated within its units.
  static const WideChar kNoText[] = {0};
  const WideChar* uuidText = code < 0 ? kQueryFailedText : code > 0 ? entries[0].text : kNoText;
  writeWideLine(uuidText);

  if (uuidText[0] == 0) return {};
  // ASCII (every UUID digit, hyphen and the fallback) converts to the same bytes.
  const AnsiText value(uuidText);
  return composeIdentifier(value.view(), salt);
}
