// The product UUID from WMI: row 4 of the inventory table (Win32_ComputerSystemProduct.UUID),
// with the first object's text converted to the system ANSI code page, as it is digested.
#include <memory>
#include <new>

#include "../hardware_values.h"
#include "inventory_query.h"
#include "windows_api.h"

namespace {

constexpr int kUuidCapacity = 10;

// `wide` in the system ANSI code page, with the two-call conversion; empty when it cannot be
// converted. Any UUID text converts in the first call, into a buffer on the stack.
std::string toAnsi(const WideChar* wide) {
  char stackText[512];
  int size =
      WideCharToMultiByte(CP_ACP, 0, wide, -1, stackText, sizeof stackText, nullptr, nullptr);
  if (size > 0) return stackText;  // up to the first NUL
  size = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  const std::unique_ptr<char[]> large(new (std::nothrow) char[static_cast<std::size_t>(size)]);
  if (!large ||
      WideCharToMultiByte(CP_ACP, 0, wide, -1, large.get(), size, nullptr, nullptr) != size) {
    return {};
  }
  return large.get();
}

}  // namespace

ProductUuidQuery queryProductUuid() {
  InventoryEntry entries[kUuidCapacity];
  ProductUuidQuery query;
  const int code = queryInventory(kProductUuidRow, entries, kUuidCapacity);
  if (code < 0) {
    query.outcome = code == kSetupFailed ? ProductUuidQuery::Outcome::setupFailed
                                         : ProductUuidQuery::Outcome::readFailed;
    query.pass(UuidSource::wmi, PassReason::unreadable);
    return query;
  }
  query.outcome = ProductUuidQuery::Outcome::answered;
  query.values = code;
  query.source = UuidSource::wmi;
  // The query leaves every entry it counts NUL-terminated within its units. A query that ran
  // without a UUID to digest says why, as a source passed over does on other platforms.
  if (code == 0) {
    query.pass(UuidSource::wmi, PassReason::absent);
  } else if (entries[0].text[0] == 0) {
    query.pass(UuidSource::wmi, PassReason::empty);
  } else {
    query.uuid = toAnsi(entries[0].text);
    if (query.uuid.empty()) query.pass(UuidSource::wmi, PassReason::unreadable);
  }
  return query;
}
