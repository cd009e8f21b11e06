// Load-time registration for ELF hosts.
//
// The dynamic loader runs a shared object's constructors inside dlopen, which is when the host
// expects the module to hand over its record.
#include "../module_registration.h"

namespace {

__attribute__((constructor)) void registerAtLoad() {
  registerModule();
}

}  // namespace
