// The device identifiers, apart from the host: salt echo, hardware values and composition.
//
// The add-on's methods and the command-line program both run these steps, so that the two give
// the same identifiers and the same diagnostic lines. An identifier is empty or 32 lowercase hex
// digits: the MD5 of a hardware value followed by the salt.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The size of the first block handed to GetAdaptersAddresses; a longer list is measured by it.
constexpr std::uint32_t kFirstAdapterBlockSize = 368;

// Returns the salt `text` holds up to its first NUL (empty for null) and writes it as a line.
std::string echoSalt(const char* text);

// Returns the first adapter's 6-byte hardware address as "00-11-22-33-44-55", or "" if none.
std::string readAdapterAddress();

// Returns the MD5 of `value` followed by `salt` as 32 hex digits, or "" when `value` is empty.
std::string composeIdentifier(std::string_view value, std::string_view salt);

// Returns the adapter-address identifier for `salt`, writing the address line when there is one.
std::string computeAdapterIdentifier(std::string_view salt);

// Returns the product-UUID identifier for `salt`, writing the query's lines: its marker, its
// result code and the UUID ("11111" when the query fails).
std::string computeUuidIdentifier(std::string_view salt);
