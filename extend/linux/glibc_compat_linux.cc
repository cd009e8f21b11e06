// The prebuilt binaries (quon_portable=1) load on every glibc from 2.28 on, as Node.js's own
// Linux binaries do, yet they are linked against this machine's newer glibc, whose default
// versions of a few names are newer than 2.28: the thread functions moved into libc in 2.34,
// fstat64 became a function in 2.33, and the static C++ runtime reads 2.32's
// __libc_single_threaded and 2.36's arc4random. This file gives the module its own hidden
// definition of each of them, so that every reference in the module and in the C++ runtime linked
// into it binds here, and each calls the oldest version of the function, which every glibc since
// 2.28 exports (from libpthread before 2.34, from libc since). Only the prebuilt binaries link
// it: a source build uses the glibc it is built on. The same holds for AArch64, whose oldest glibc
// version is 2.17.
//
// No header is included: glibc's declarations would give these names their new versions back.
// The types are those of both prebuilt architectures, x86-64 and AArch64 (pthread_t is an
// unsigned long, pthread_key_t an unsigned int, pthread_once_t an int).

// `name` of this file calls `name@version` of glibc.
#define QUON_GLIBC_VERSION(name, version) \
  __asm__(".symver quon_glibc_" #name ", " #name "@" version)
#define QUON_HIDDEN extern "C" __attribute__((visibility("hidden")))

// The first version of each architecture's glibc: 2.2.5 for x86-64 (where pthread_setname_np came
// in 2.12), 2.17 for AArch64. And the stat layout that __fxstat64 is asked for, the one each
// architecture has always used: 1 on x86-64, 0 (the kernel's own) on AArch64, which refuses any
// other with EINVAL.
#if defined(__x86_64__)
#define QUON_GLIBC_FIRST "GLIBC_2.2.5"
#define QUON_GLIBC_SETNAME "GLIBC_2.12"
constexpr int kStatLayout = 1;
#elif defined(__aarch64__)
#define QUON_GLIBC_FIRST "GLIBC_2.17"
#define QUON_GLIBC_SETNAME "GLIBC_2.17"
constexpr int kStatLayout = 0;
#else
#error "no prebuilt binaries for this architecture"
#endif

extern "C" {
QUON_GLIBC_VERSION(pthread_create, QUON_GLIBC_FIRST);
QUON_GLIBC_VERSION(pthread_join, QUON_GLIBC_FIRST);
QUON_GLIBC_VERSION(pthread_detach, QUON_GLIBC_FIRST);
QUON_GLIBC_VERSION(pthread_once, QUON_GLIBC_FIRST);
QUON_GLIBC_VERSION(pthread_key_create, QUON_GLIBC_FIRST);
QUON_GLIBC_VERSION(pthread_key_delete, QUON_GLIBC_FIRST);
QUON_GLIBC_VERSION(pthread_getspecific, QUON_GLIBC_FIRST);
QUON_GLIBC_VERSION(pthread_setspecific, QUON_GLIBC_FIRST);
QUON_GLIBC_VERSION(pthread_setname_np, QUON_GLIBC_SETNAME);
QUON_GLIBC_VERSION(pthread_sigmask, QUON_GLIBC_FIRST);
QUON_GLIBC_VERSION(__fxstat64, QUON_GLIBC_FIRST);
QUON_GLIBC_VERSION(getrandom, "GLIBC_2.25");

int quon_glibc_pthread_create(unsigned long*, const void*, void* (*)(void*), void*);
int quon_glibc_pthread_join(unsigned long, void**);
int quon_glibc_pthread_detach(unsigned long);
int quon_glibc_pthread_once(int*, void (*)());
int quon_glibc_pthread_key_create(unsigned*, void (*)(void*));
int quon_glibc_pthread_key_delete(unsigned);
void* quon_glibc_pthread_getspecific(unsigned);
int quon_glibc_pthread_setspecific(unsigned, const void*);
int quon_glibc_pthread_setname_np(unsigned long, const char*);
int quon_glibc_pthread_sigmask(int, const void*, void*);
int quon_glibc___fxstat64(int, int, void*);
long quon_glibc_getrandom(void*, unsigned long, unsigned);

// The C++ runtime skips atomic reference counts (shared_ptr, locale facets) while this is
// nonzero. The module runs in a threaded host and starts its own worker, so it stays 0: every
// count is atomic, as it always was before glibc had the flag.
__attribute__((visibility("hidden"))) char __libc_single_threaded = 0;
}

QUON_HIDDEN int pthread_create(unsigned long* thread, const void* attributes, void* (*start)(void*),
                               void* argument) {
  return quon_glibc_pthread_create(thread, attributes, start, argument);
}
QUON_HIDDEN int pthread_join(unsigned long thread, void** result) {
  return quon_glibc_pthread_join(thread, result);
}
QUON_HIDDEN int pthread_detach(unsigned long thread) {
  return quon_glibc_pthread_detach(thread);
}
QUON_HIDDEN int pthread_once(int* once, void (*run)()) {
  return quon_glibc_pthread_once(once, run);
}
QUON_HIDDEN int pthread_key_create(unsigned* key, void (*destroy)(void*)) {
  return quon_glibc_pthread_key_create(key, destroy);
}
QUON_HIDDEN int pthread_key_delete(unsigned key) {
  return quon_glibc_pthread_key_delete(key);
}
QUON_HIDDEN void* pthread_getspecific(unsigned key) {
  return quon_glibc_pthread_getspecific(key);
}
QUON_HIDDEN int pthread_setspecific(unsigned key, const void* value) {
  return quon_glibc_pthread_setspecific(key, value);
}
QUON_HIDDEN int pthread_setname_np(unsigned long thread, const char* name) {
  return quon_glibc_pthread_setname_np(thread, name);
}
QUON_HIDDEN int pthread_sigmask(int how, const void* set, void* old) {
  return quon_glibc_pthread_sigmask(how, set, old);
}

// Before 2.33, fstat64 was an inline wrapper in the headers: __fxstat64 with the architecture's
// stat layout.
QUON_HIDDEN int fstat64(int descriptor, void* status) {
  return quon_glibc___fxstat64(kStatLayout, descriptor, status);
}

// The C++ runtime's std::random_device draws from arc4random since 2.36. The module never
// constructs one, but the runtime's object that refers to it is linked in; getrandom (2.25) with
// no flags waits only until the kernel's pool is first ready, and returns a short count only when
// a signal interrupts it. A kernel without getrandom fails every call, so the tries are bounded.
QUON_HIDDEN unsigned arc4random() {
  unsigned value = 0;
  for (int attempt = 0; attempt < 16; ++attempt) {
    if (quon_glibc_getrandom(&value, sizeof value, 0) == static_cast<long>(sizeof value)) break;
  }
  return value;
}
