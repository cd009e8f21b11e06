// What a platform gives the identifiers, in the module's own terms.
//
// Declared once here and defined natively per platform in the files the build selects: on Linux
// straight from the kernel's link dump and the identity files (linux/), on Windows by the IP
// Helper and WMI procedure the identifiers have always used (win/). Platform errors end here:
// the identifiers see an address or none, and a query's result code.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// A network adapter's hardware address.
using AdapterAddress = std::array<std::uint8_t, 6>;

// Reads the first network adapter's 6-byte hardware address into `*address`; false when there is
// none or the list cannot be read.
bool readFirstAdapterAddress(AdapterAddress* address);

// What one product UUID query gave.
struct ProductUuidQuery {
  int code = -3;     // the objects read (0 or more), or negative (-2, -3) when the query failed
  std::string uuid;  // the first object's UUID without spaces, in the system code page; or empty
};

// Runs the platform's product UUID query, which writes its own marker line when it has one.
ProductUuidQuery queryProductUuid();

// Writes `uuid` and a line feed as the UUID line, through the channel the platform's query texts
// take (on Windows the wide stream).
void writeUuidLine(std::string_view uuid);
