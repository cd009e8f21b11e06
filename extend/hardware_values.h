// What a platform gives the identifiers, in the module's own terms.
//
// Declared once here and defined natively per platform in the files the build selects: on Linux
// straight from the kernel's link dump and the identity files (linux/), on Windows by the IP
// Helper and WMI procedure the identifiers have always used (win/). Platform errors end here:
// the identifiers see the adapter chosen or none, and the UUID found, none, or a failed query,
// each with what the choice rested on, so that the identifier and the description of its source
// are made from one choice.
#pragma once

#include <array>
#include <cstdint>
#include <string>

// A network adapter's hardware address.
using AdapterAddress = std::array<std::uint8_t, 6>;

// A fact a platform may not be able to tell.
enum class Known { no, yes, unknown };

// The first network adapter, and what the choice of it rested on; nothing in it but `address`
// says the address.
struct AdapterChoice {
  AdapterAddress address{};
  std::string interfaceName;  // the link's name (Linux) or the adapter's friendly name, UTF-8
  Known permanent = Known::unknown;  // yes: its permanent address; no: its current one
  Known hardware = Known::unknown;  // no: a link of a kind (veth, bridge...), taken for want of one
  std::string parentBus;            // the parent device's bus ("pci", "usb"...); empty for none
  std::string parentName;           // the parent device's name; empty for none
};

// Reads the first network adapter into `*choice`; false when there is none or the list cannot
// be read.
bool readFirstAdapter(AdapterChoice* choice);

// Reads the first network adapter's 6-byte hardware address into `*address`; false when there
// is none or the list cannot be read.
inline bool readFirstAdapterAddress(AdapterAddress* address) {
  AdapterChoice choice;
  if (!readFirstAdapter(&choice)) return false;
  *address = choice.address;
  return true;
}

// Where a product UUID can come from.
enum class UuidSource { smbios, machineId, wmi };

// Why a source gave no UUID.
enum class PassReason { absent, notPermitted, placeholder, empty, unreadable };

struct PassedSource {
  UuidSource source;
  PassReason reason;
};

// What one product UUID query gave.
struct ProductUuidQuery {
  enum class Outcome {
    answered,     // the query ran: `values` values, the first of them `uuid`
    setupFailed,  // the platform's query could not be set up (Windows: COM or WMI)
    readFailed,   // the query, or the reading of a source, failed
  };
  Outcome outcome = Outcome::readFailed;
  int values = 0;    // answered: how many values the source holds (0 or more)
  std::string uuid;  // answered: the first value without spaces, in the system code page; or empty
  UuidSource source = UuidSource::wmi;  // answered with a UUID: where it came from
  // The sources looked at first, in order, and why each gave nothing; for a failed query, the one
  // that failed (as unreadable).
  PassedSource passedOver[3] = {};
  int passedCount = 0;

  void pass(UuidSource from, PassReason reason) {
    if (passedCount < static_cast<int>(sizeof passedOver / sizeof passedOver[0])) {
      passedOver[passedCount++] = {from, reason};
    }
  }
};

// Runs the platform's product UUID query, which writes only the lines no other platform has
// (Windows: the marker of the set-up step that failed).
ProductUuidQuery queryProductUuid();
