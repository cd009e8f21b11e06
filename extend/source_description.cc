// The description of the identifiers' sources: the platform's choices, named, never shown.
//
// What an application may log at start-up or compare when an identifier changed must not help
// anyone compute the identifier, so it holds names and reasons only: no address, UUID or machine
// id, nor a digest of one. Interface and parent device names are the same on every machine of
// one model, except a name made from the adapter's address, which is masked.
#include "source_description.h"

#include <cstdint>
#include <string_view>

#include "standard_output.h"

namespace {

constexpr std::size_t kAddressDigits = 12;

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Appends `code` as JSON's \uXXXX.
void appendEscape(std::string& json, std::uint32_t code) {
  static constexpr char kDigits[] = "0123456789abcdef";
  json += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) json += kDigits[(code >> shift) & 0xF];
}

// Appends `text` (UTF-8; a byte that does not decode becomes U+FFFD) as a JSON string in ASCII.
void appendString(std::string& json, std::string_view text) {
  json += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7F) {
      if (byte == '"' || byte == '\\') json += '\\';
      json += static_cast<char>(byte);
      ++i;
      continue;
    }
    std::uint32_t code = 0xFFFD;
    std::size_t length = 1;
    const std::size_t expected = byte >= 0xF0 && byte < 0xF5   ? 4
                                 : byte >= 0xE0 && byte < 0xF0 ? 3
                                 : byte >= 0xC2 && byte < 0xE0 ? 2
                                                               : 1;
    if (byte < 0x80) {
      code = byte;
    } else if (expected > 1 && i + expected <= text.size()) {
      std::uint32_t value = byte & (0x7F >> expected);
      bool valid = true;
      for (std::size_t k = 1; k < expected && valid; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        valid = (next & 0xC0) == 0x80;
        value = (value << 6) | (next & 0x3F);
      }
      const std::uint32_t least = expected == 2 ? 0x80 : expected == 3 ? 0x800 : 0x10000;
      if (valid && value >= least && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF)) {
        code = value;
        length = expected;
      }
    }
    if (code >= 0x10000) {
      appendEscape(json, 0xD800 + ((code - 0x10000) >> 10));
      appendEscape(json, 0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      appendEscape(json, code);
    }
    i += length;
  }
  json += '"';
}

// `name` with every run of kAddressDigits or more hex digits shown as "<address>".
std::string masked(std::string_view name) {
  std::string shown;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t end = i;
    while (end < name.size() && isHexDigit(name[end])) ++end;
    if (end - i >= kAddressDigits) {
      shown += "<address>";
      i = end;
    } else if (end > i) {
      shown.append(name.substr(i, end - i));
      i = end;
    } else {
      shown += name[i++];
    }
  }
  return shown;
}

// A name, masked, or null when empty.
void appendName(std::string& json, const std::string& name) {
  if (name.empty()) {
    json += "null";
  } else {
    appendString(json, masked(name));
  }
}

void appendKnown(std::string& json, Known known, const char* yes, const char* no) {
  json += known == Known::unknown ? "null" : known == Known::yes ? yes : no;
}

const char* sourceName(UuidSource source) {
  switch (source) {
    case UuidSource::smbios:
      return "\"smbios\"";
    case UuidSource::machineId:
      return "\"machine-id\"";
    case UuidSource::wmi:
      break;
  }
  return "\"wmi\"";
}

const char* reasonName(PassReason reason) {
  switch (reason) {
    case PassReason::absent:
      return "\"absent\"";
    case PassReason::notPermitted:
      return "\"not permitted\"";
    case PassReason::placeholder:
      return "\"placeholder\"";
    case PassReason::empty:
      return "\"empty\"";
    case PassReason::unreadable:
      break;
  }
  return "\"unreadable\"";
}

}  // namespace

std::string describeChoices(const AdapterChoice* adapter, const ProductUuidQuery& uuid) {
  std::string json = "{\"adapter\":";
  if (!adapter) {
    json += "null";
  } else {
    json += "{\"interface\":";
    appendName(json, adapter->interfaceName);
    json += ",\"address\":";
    appendKnown(json, adapter->permanent, "\"permanent\"", "\"current\"");
    json += ",\"bus\":";
    appendName(json, adapter->parentBus);
    json += ",\"parent\":";
    appendName(json, adapter->parentName);
    json += ",\"hardware\":";
    appendKnown(json, adapter->hardware, "true", "false");
    json += '}';
  }
  json += ",\"uuid\":{\"source\":";
  // As getMacUUID digests: the UUID of a query that ran, none ('') for one without, else 11111.
  if (uuid.outcome != ProductUuidQuery::Outcome::answered) {
    json += "\"fallback\"";
  } else if (uuid.uuid.empty()) {
    json += "null";
  } else {
    json += sourceName(uuid.source);
  }
  json += ",\"passedOver\":[";
  for (int i = 0; i < uuid.passedCount; ++i) {
    if (i > 0) json += ',';
    json += "{\"source\":";
    json += sourceName(uuid.passedOver[i].source);
    json += ",\"reason\":";
    json += reasonName(uuid.passedOver[i].reason);
    json += '}';
  }
  json += "]}}";
  return json;
}

std::string describeSources() noexcept {
  try {
    // The platform writes no line of its own meanwhile (the Windows query's markers).
    const StandardOutputCall lines(Diagnostics::dropped);
    AdapterChoice adapter;
    const bool found = readFirstAdapter(&adapter);
    const ProductUuidQuery uuid = queryProductUuid();
    return describeChoices(found ? &adapter : nullptr, uuid);
  } catch (...) {
    return {};
  }
}
