// The host probe: a library built with the module's own Windows loader files
// (module_registration_win.cc, delay_load_hook.cc) for a real 32-bit Windows Node.js, in place of
// the add-on's binding, whose C++ host calls follow an ABI that mingw cannot make.
//
// Like the add-on, it hands the host a record while it is loaded, through the registration cell
// and one lazily bound call of node_module_register; the record has both register functions, the
// plain one and the context-aware one; and it exports the well-known initializer that the host
// calls in every further environment. Each of the three writes one line saying which of them the
// host called and whether it passed the arguments, so that a test can tell the paths apart (and
// see that the host takes the context-aware function when both are there); and each, as the
// add-on does, registers an environment cleanup hook, which writes a line when the host runs it.
#include <windows.h>

#include <cstdio>

#include "module_registration.h"

// The host's interface version for Node.js 22 (process.versions.modules); the initializer's name
// below carries it too.
constexpr int kHostModuleVersion = 127;

extern "C" void node_module_register(void* record);

namespace {

// The layout of the host's node::node_module record, 36 bytes on this target.
struct HostModuleRecord {
  int version;
  unsigned flags;
  void* libraryHandle;
  const char* fileName;
  void (*registerFunction)(void* exports, void* module, void* privateData);
  void (*contextRegisterFunction)(void* exports, void* module, void* context, void* privateData);
  const char* moduleName;
  void* privateData;
  HostModuleRecord* link;
};
static_assert(sizeof(HostModuleRecord) == 36, "the host reads nine 4-byte fields");

const char* given(const void* argument) {
  return argument ? "given" : "missing";
}

void writeProbeLine(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);  // the host writes to the same file through its own handle
}

// The host's C++ functions that take and return only pointers have the same calling convention
// in every compiler for this target, so they can be called by their MSVC names.
using GetCurrentIsolate = void*(__cdecl*)();
using AddEnvironmentCleanupHook = void(__cdecl*)(void* isolate, void(__cdecl*)(void*), void*);

void __cdecl writeCleanupLine(void* line) {
  writeProbeLine(static_cast<const char*>(line));
}

// Registers a hook that writes `line` when the calling environment is cleaned up.
void writeAtCleanup(const char* line) {
  const HMODULE host = GetModuleHandleW(nullptr);
  const auto getCurrent = reinterpret_cast<GetCurrentIsolate>(
      reinterpret_cast<void*>(GetProcAddress(host, "?GetCurrent@Isolate@v8@@SAPAV12@XZ")));
  const auto addHook = reinterpret_cast<AddEnvironmentCleanupHook>(reinterpret_cast<void*>(
      GetProcAddress(host, "?AddEnvironmentCleanupHook@node@@YAXPAVIsolate@v8@@P6AXPAX@Z1@Z")));
  if (!getCurrent || !addHook) {
    writeProbeLine("probe: the host exports no cleanup hooks");
    return;
  }
  addHook(getCurrent(), writeCleanupLine, const_cast<char*>(line));
}

void registerFromRecord(void* exports, void* module, void*) {
  char line[80];
  std::snprintf(line, sizeof line, "probe: plain record, exports %s, module %s", given(exports),
                given(module));
  writeProbeLine(line);
  writeAtCleanup("probe: cleanup of the record's environment");
}

void registerFromContextRecord(void* exports, void* module, void* context, void*) {
  char line[96];
  std::snprintf(line, sizeof line, "probe: context-aware record, exports %s, module %s, context %s",
                given(exports), given(module), given(context));
  writeProbeLine(line);
  writeAtCleanup("probe: cleanup of the record's environment");
}

HostModuleRecord probeRecord = {
    kHostModuleVersion,
    0,
    nullptr,
    __FILE__,
    registerFromRecord,
    registerFromContextRecord,  // both, as in the add-on's record
    "host_probe",
    nullptr,
    nullptr,
};

}  // namespace

void registerModule() {
  node_module_register(&probeRecord);
}

// Each v8::Local the host passes is one pointer on this target.
extern "C" __declspec(dllexport) void node_register_module_v127(void* exports, void* module,
                                                                void* context) {
  char line[96];
  std::snprintf(line, sizeof line, "probe: initializer, exports %s, module %s, context %s",
                given(exports), given(module), given(context));
  writeProbeLine(line);
  writeAtCleanup("probe: cleanup of an initializer's environment");
}
