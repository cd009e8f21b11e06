// quon-device-id: prints this device's two identifiers without a Node.js application.
//
// It runs the same steps as the add-on's getMacDeviceIdentify and then getMacUUID, with the same
// diagnostic lines, and ends with one JSON line that support staff can copy. The one optional
// argument is the salt; as with the add-on, any other number of arguments means no salt.
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "command_line.h"
#include "device_identifiers.h"
#include "standard_output.h"

namespace {

// Takes the salt as the add-on does for one call: echoed only when exactly one was given.
std::string captureSalt(const std::vector<std::string>& arguments) {
  return arguments.size() == 1 ? echoSalt(arguments[0].c_str()) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> arguments = readArguments(argc, argv);
    std::string adapterIdentifier;
    std::string uuidIdentifier;
    {
      const StandardOutputBatch lines;
      adapterIdentifier = computeAdapterIdentifier(captureSalt(arguments));
      uuidIdentifier = computeUuidIdentifier(captureSalt(arguments));
    }
    // Identifiers are empty or hex digits: nothing in them needs JSON escaping.
    std::cout << "{\"getMacDeviceIdentify\":\"" << adapterIdentifier << "\",\"getMacUUID\":\""
              << uuidIdentifier << "\"}" << std::endl;
    return std::cout ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quon-device-id: %s\n", error.what());
    return 1;
  }
}
