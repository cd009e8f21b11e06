// The record that the registration probe hands to its host, shared by the probe library and the
// test that loads it.
#pragma once

// Recognisable contents, so that the test can tell the probe's record from any other pointer.
struct ProbeRecord {
  int version;
  const char* moduleName;
};

constexpr char kProbeModuleName[] = "registration_probe";
