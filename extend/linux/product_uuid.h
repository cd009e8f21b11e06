// The value of Win32_ComputerSystemProduct.UUID on Linux.
//
// The SMBIOS product UUID is what WMI reports on Windows, so the same hardware gives the same
// identifier on both systems. Where it cannot be had (the file is root-only on most
// distributions, and virtual machines often carry a placeholder), the machine id stands in.
#pragma once

#include <optional>
#include <string>

// The contents of the files the value may come from; nullopt where a file could not be read.
struct ProductUuidSources {
  std::optional<std::string> dmiProductUuid;  // /sys/class/dmi/id/product_uuid
  std::optional<std::string> etcMachineId;    // /etc/machine-id
  std::optional<std::string> dbusMachineId;   // /var/lib/dbus/machine-id
};

// Returns the product UUID in upper case, 8-4-4-4-12, from the first source that holds a usable
// value (a real SMBIOS UUID, else a 32-digit machine id), or nullopt when none does.
std::optional<std::string> chooseProductUuid(const ProductUuidSources& sources);

// Returns chooseProductUuid of the files, read afresh and only as far as needed.
std::optional<std::string> readProductUuid();
