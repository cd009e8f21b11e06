// The product UUID on Linux, the value the Windows build reads from WMI
// (Win32_ComputerSystemProduct.UUID).
//
// The SMBIOS product UUID is what WMI reports on Windows, so the same hardware gives the same
// identifier on both systems. Where it cannot be had (the file is root-only on most
// distributions, and virtual machines often carry a placeholder), the machine id stands in.
//
// Servers store the identifier, so a source may be passed over only for a reason that holds at
// every call (no such file, not permitted, not a regular file, unusable content that is not being
// rewritten). A failure that may pass (no file descriptor left, no memory, an I/O error, a file
// still being rewritten after a second) fails the whole query instead: taking the next source
// then would hand out another machine's identity for as long as the failure lasts.
#pragma once

#include <cstddef>
#include <string_view>

#include "../hardware_values.h"

// How one source ended: with its bytes, passed over, or failed.
enum class ReadOutcome {
  value,    // the bytes were read
  movesOn,  // the same at every call (absent, not permitted, not a regular file): the next counts
  failed,   // may pass (EMFILE, ENFILE, ENOMEM, EIO, repeated EINTR/EAGAIN, any other error)
};

// What reading one identity file gave: its first bytes when `outcome` is value, and why the
// file was passed over when it is movesOn.
struct FileRead {
  ReadOutcome outcome;
  std::string_view content;
  PassReason reason = PassReason::unreadable;
};

constexpr std::size_t kProductUuidLength = 36;

// The product UUID the sources give: found (upper case, 8-4-4-4-12, in `text`), none, or failed;
// where it came from, and the sources passed over before it (or the one that failed) and why.
struct ProductUuid {
  enum class Status { found, none, failed };
  Status status;
  char text[kProductUuidLength + 1];  // NUL-terminated when found
  UuidSource source = UuidSource::smbios;
  PassedSource passedOver[3] = {};
  int passedCount = 0;

  std::string_view view() const { return {text, status == Status::found ? kProductUuidLength : 0}; }
};

// Returns the class of an errno of open or read: movesOn for ENOENT, ENOTDIR, EACCES, EPERM,
// EISDIR, ELOOP and ENXIO, failed for every other.
ReadOutcome classifyReadError(int error);

// Returns why an errno of open or read that moves on passes a source over: absent for ENOENT and
// ENOTDIR, notPermitted for EACCES and EPERM, unreadable for every other.
PassReason passReasonOf(int error);

// Returns the UUID of the first source in order that holds a usable value (an SMBIOS UUID, else
// a 32-digit machine id, neither a placeholder); failed as soon as a source before it failed;
// none if none does.
ProductUuid chooseProductUuid(const FileRead& dmiProductUuid, const FileRead& etcMachineId,
                              const FileRead& dbusMachineId);

// Returns chooseProductUuid of the files /sys/class/dmi/id/product_uuid, /etc/machine-id and
// /var/lib/dbus/machine-id, read afresh and only as far as needed; unusable content in a file
// modified within the last second is read again, for about a second at most in all.
ProductUuid readProductUuid();
