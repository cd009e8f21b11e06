/* A preloaded library that makes the Node.js it runs in behave as another kind of host would, so
 * that the tests can reach each of the module's entry points through the real loader. The mode is
 * QUON_TEST_HOST:
 *
 *   no-initializer  dlsym finds no node_register_module_v* symbol, so every further environment
 *                   gets the saved record's context-aware register function, as a host does for
 *                   a library that exports no initializer;
 *   plain-record    right after the add-on's dlopen, the context-aware register function of the
 *                   record it handed over is cleared, so the host calls the plain register
 *                   function, as a host that knows only that field does.
 *
 * Each mode writes one line to stderr when it acts, so that a test knows it did. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char kModuleName[] = "quon_drive_extension";
static const char kLibraryEnd[] = "/quon_drive_extension.node";

/* node::node_module as the host reads it. */
struct HostRecord {
  int version;
  unsigned flags;
  void* libraryHandle;
  const char* fileName;
  void* registerFunction;
  void* contextRegisterFunction;
  const char* moduleName;
  void* privateData;
  struct HostRecord* link;
};

static int inMode(const char* mode) {
  const char* chosen = getenv("QUON_TEST_HOST");
  return chosen != NULL && strcmp(chosen, mode) == 0;
}

typedef void* (*SymbolLookup)(void*, const char*);

/* The C library's own dlsym, under the version names it has had (glibc 2.34 and later, x86-64
 * before, AArch64 before). */
static SymbolLookup nextLookup(void) {
  static const char* const versions[] = {"GLIBC_2.34", "GLIBC_2.2.5", "GLIBC_2.17"};
  for (size_t i = 0; i < sizeof versions / sizeof versions[0]; i++) {
    void* found = dlvsym(RTLD_NEXT, "dlsym", versions[i]);
    if (found != NULL) return (SymbolLookup)found;
  }
  abort();
}

void* dlsym(void* handle, const char* name) {
  static SymbolLookup next;
  if (next == NULL) next = nextLookup();
  if (inMode("no-initializer") && strncmp(name, "node_register_module_v", 22) == 0) {
    fprintf(stderr, "host fixture: no %s\n", name);
    return NULL;
  }
  return next(handle, name);
}

/* The add-on's loaded segments, to tell which words can be read as pointers into it. */
struct Image {
  uintptr_t base;
  const ElfW(Phdr) * headers;
  int count;
  int found;
};

static int findImage(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  struct Image* image = data;
  size_t length = strlen(info->dlpi_name);
  size_t end = sizeof kLibraryEnd - 1;
  if (length < end || strcmp(info->dlpi_name + length - end, kLibraryEnd) != 0) return 0;
  image->base = info->dlpi_addr;
  image->headers = info->dlpi_phdr;
  image->count = info->dlpi_phnum;
  image->found = 1;
  return 1;
}

static int inImage(const struct Image* image, uintptr_t address, size_t size) {
  for (int i = 0; i < image->count; i++) {
    const ElfW(Phdr)* header = &image->headers[i];
    uintptr_t start = image->base + header->p_vaddr;
    if (header->p_type == PT_LOAD && address >= start && size <= header->p_memsz &&
        address - start <= header->p_memsz - size) {
      return 1;
    }
  }
  return 0;
}

/* The record lies in the add-on's writable data, with its name pointing into the add-on. */
static void clearContextRegisterFunction(void) {
  struct Image image = {0};
  dl_iterate_phdr(findImage, &image);
  if (!image.found) return;
  for (int i = 0; i < image.count; i++) {
    const ElfW(Phdr)* header = &image.headers[i];
    if (header->p_type != PT_LOAD || (header->p_flags & PF_W) == 0) continue;
    uintptr_t start = image.base + header->p_vaddr;
    for (uintptr_t at = (start + 7) & ~(uintptr_t)7;
         at + sizeof(struct HostRecord) <= start + header->p_memsz; at += 8) {
      struct HostRecord* record = (struct HostRecord*)at;
      uintptr_t name = (uintptr_t)record->moduleName;
      if (!inImage(&image, name, sizeof kModuleName) ||
          memcmp(record->moduleName, kModuleName, sizeof kModuleName) != 0) {
        continue;
      }
      if (record->registerFunction == NULL || record->contextRegisterFunction == NULL) continue;
      record->contextRegisterFunction = NULL;
      fprintf(stderr, "host fixture: the record's context-aware register function cleared\n");
      return;
    }
  }
}

typedef void* (*LibraryOpen)(const char*, int);

void* dlopen(const char* file, int flags) {
  static LibraryOpen next;
  if (next == NULL) next = (LibraryOpen)dlsym(RTLD_NEXT, "dlopen");
  void* handle = next(file, flags);
  if (handle != NULL && inMode("plain-record")) clearContextRegisterFunction();
  return handle;
}
