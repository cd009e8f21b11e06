// quon-device-id: prints this device's two identifiers without a Node.js application.
//
// It runs the same steps as the add-on's getMacDeviceIdentify and then getMacUUID, with the same
// diagnostic lines, and ends with one JSON line that support staff can copy. The one optional
// argument is the salt; as with the add-on, any other number of arguments means no salt. Every
// line, the JSON line too, goes through the module's own writer, so that a reader that has gone
// or stalls ends the program with a status that says so instead of a signal or a hang.
#include <cstdio>
#include <exception>
#include <string>

#include "command_line.h"
#include "device_identifiers.h"
#include "standard_output.h"

namespace {

// The exit statuses: every line written; the program could not run (the reason on standard
// error); the identifiers were made but standard output did not take every line.
constexpr int kWritten = 0;
constexpr int kFailed = 1;
constexpr int kOutputLost = 2;

// The salt as the add-on takes it for one call: only when exactly one was given, up to its
// first NUL (an argument has none).
const std::string* saltOf(const std::vector<std::string>& arguments) {
  return arguments.size() == 1 ? &arguments[0] : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> arguments = readArguments(argc, argv);
    const StandardOutputCall lines;
    const std::string adapterIdentifier =
        runIdentifierCall(IdentifierMethod::adapterAddress, saltOf(arguments));
    const std::string uuidIdentifier =
        runIdentifierCall(IdentifierMethod::productUuid, saltOf(arguments));
    // Identifiers are empty or hex digits: nothing in them needs JSON escaping.
    writeStandardOutputLine("{\"getMacDeviceIdentify\":\"" + adapterIdentifier +
                            "\",\"getMacUUID\":\"" + uuidIdentifier + "\"}");
    return lines.everyLineWritten() ? kWritten : kOutputLost;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quon-device-id: %s\n", error.what());
    return kFailed;
  }
}
