// The registration probe: a library built with the module's own Windows loader files
// (module_registration_win.cc, delay_load_hook.cc) in place of the add-on's binding.
//
// Its registerModule does what the add-on's does: one call of node_module_register, imported
// lazily from "node.exe" (see node_exports.def). The test host is not called node.exe, so that
// call only resolves when the hook binds it to the executable that loaded the probe.
#include "module_registration.h"
#include "probe_record.h"

extern "C" void node_module_register(void* record);

namespace {

ProbeRecord probeRecord = {69, kProbeModuleName};

}  // namespace

void registerModule() {
  node_module_register(&probeRecord);
}
