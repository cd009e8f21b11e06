// The two identifiers: where each hardware value comes from and how it meets the salt.
//
// Servers store these identifiers, so the texts digested here (upper-case hyphenated address,
// space-free UUID, the "11111" fallback) and the order of the lines are fixed.
#include "device_identifiers.h"

#include <cstdint>

#include "diagnostic_output.h"
#include "hardware_values.h"
#include "md5_digest.h"
#include "standard_output.h"

namespace {

// What a failed UUID query digests in place of the UUID, on every machine alike.
constexpr std::string_view kQueryFailedText = "11111";

// "00-11-22-33-44-55": longer than a string keeps without a heap block, so it is made on the stack.
using AddressText = char[17];

// "%02X-%02X-%02X-%02X-%02X-%02X" of the six bytes, without the cost of a format call.
void formatAddress(const AdapterAddress& address, AddressText& text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (int i = 0; i < 6; ++i) {
    text[3 * i] = kDigits[address[i] >> 4];
    text[3 * i + 1] = kDigits[address[i] & 0x0F];
    if (i < 5) text[3 * i + 2] = '-';
  }
}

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

std::string composeIdentifier(std::string_view value, std::string_view salt) {
  if (value.empty()) return {};
  // MD5 is a stream: the value's bytes then the salt's digest as their concatenation would.
  Md5Digest digest;
  feed(digest, value);
  feed(digest, salt);
  return digest.toHexString();
}

std::string computeAdapterIdentifier(std::string_view salt) {
  AdapterAddress address;
  if (!readFirstAdapterAddress(&address)) return {};
  AddressText text;
  formatAddress(address, text);
  const std::string_view line(text, sizeof text);
  writeLine(line);
  return composeIdentifier(line, salt);
}

std::string computeUuidIdentifier(std::string_view salt) {
  const ProductUuidQuery query = queryProductUuid();
  // The lines every platform writes: "s6" and the number of values for a query that ran, -2 for
  // one that could not be set up, -3 for one that failed; then the UUID line.
  switch (query.outcome) {
    case ProductUuidQuery::Outcome::answered:
      writeLine("s6");
      writeResultCodeLine(query.values);
      break;
    case ProductUuidQuery::Outcome::setupFailed:
      writeResultCodeLine(-2);
      break;
    case ProductUuidQuery::Outcome::readFailed:
      writeResultCodeLine(-3);
      break;
  }
  // No UUID text (none found, or an empty one) gives the empty identifier, whatever the salt.
  const std::string_view uuid = query.outcome != ProductUuidQuery::Outcome::answered
                                    ? kQueryFailedText
                                    : std::string_view(query.uuid);
  writeUuidLine(uuid);
  return composeIdentifier(uuid, salt);
}

std::string runIdentifierCall(IdentifierMethod method, const std::string* salt,
                              Diagnostics diagnostics) noexcept {
  // A native failure must not cross into the host or end a thread: it ends as the empty result.
  try {
    // The call's lines learn about standard output once; when dropped, every writer down to the
    // platform query's marker lines drops them for this thread, without a flag of its own.
    const StandardOutputCall lines(diagnostics);
    const std::string_view saltText = salt ? std::string_view(*salt) : std::string_view();
    if (salt) writeLine(saltText);
    return method == IdentifierMethod::adapterAddress ? computeAdapterIdentifier(saltText)
                                                      : computeUuidIdentifier(saltText);
  } catch (...) {
    return {};
  }
}
