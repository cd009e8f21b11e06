# The add-on's sources and the compiler flags that every build of them shares, written once:
# binding.gyp includes this file, and the CMake trees (cmake/gypi_lists.cmake) and the MSVC-ABI
# build read the same lists. Paths are relative to the package root. Keep each list a plain
# bracketed list of quoted strings, without comments inside, so that those readers stay simple.
#
# Each platform gives the identifiers their hardware values (extend/hardware_values.h) from its
# own *_hardware_sources, and writes lines through its own *_output_sources; the tests replace
# the hardware sources with fakes where the real platform cannot produce a case.
{
  "variables": {
    "quon_binding_sources": [
      "extend/call_values.cc",
      "extend/identifier_promises.cc",
      "extend/invalid_arg_type.cc",
      "extend/quon_drive_extension.cc"
    ],
    "quon_core_sources": [
      "extend/device_identifiers.cc",
      "extend/diagnostic_output.cc",
      "extend/identifier_queue.cc",
      "extend/md5_digest.cc",
      "extend/source_description.cc"
    ],
    "quon_linux_output_sources": [
      "extend/linux/standard_output_linux.cc",
      "extend/linux/thread_name_linux.cc"
    ],
    "quon_linux_hardware_sources": [
      "extend/linux/adapter_address_linux.cc",
      "extend/linux/link_fallbacks_linux.cc",
      "extend/linux/link_messages_linux.cc",
      "extend/linux/product_uuid_linux.cc"
    ],
    "quon_linux_registration_sources": ["extend/linux/module_registration_linux.cc"],
    "quon_linux_portable_sources": ["extend/linux/glibc_compat_linux.cc"],
    "quon_win_output_sources": [
      "extend/win/standard_output_win.cc",
      "extend/win/thread_name_win.cc"
    ],
    "quon_win_hardware_sources": [
      "extend/win/adapter_address_win.cc",
      "extend/win/inventory_query.cc",
      "extend/win/product_uuid_win.cc"
    ],
    "quon_win_registration_sources": [
      "extend/win/delay_load_hook.cc",
      "extend/win/module_registration_win.cc"
    ],

    # Warnings of GCC and Clang; MSVC's are /W4 (binding.gyp).
    "quon_warning_flags": ["-Wall", "-Wextra", "-Wshadow"],
    # The code runs inside other people's processes: stack canaries, checked libc calls where the
    # size is known (not under the sanitizers, whose checks they would bypass), and relocations
    # bound at load into a read-only table.
    "quon_hardening_flags": ["-fstack-protector-strong"],
    "quon_fortify_flags": ["-U_FORTIFY_SOURCE", "-D_FORTIFY_SOURCE=2"],
    "quon_hardening_ldflags": ["-Wl,-z,relro,-z,now"],
    # The prebuilt binaries (binding.gyp's quon_portable=1): the C++ runtime linked in, its names
    # kept local and its unused sections dropped, and libpthread named ahead of libc.
    "quon_portable_ldflags": ["-static-libstdc++", "-Wl,--exclude-libs,ALL", "-Wl,--gc-sections"],
    "quon_portable_libraries": ["-Wl,--push-state,--no-as-needed", "-l:libpthread.so.0", "-Wl,--pop-state"],
    # With -fsanitize=<list>: a report ends the program, and its stack can be read.
    "quon_sanitizer_flags": ["-fno-sanitize-recover=all", "-fno-omit-frame-pointer"],
    # GCC's shared UBSan runtime, beside ASan's, ignores log_path: linked in, it writes its
    # reports where ASan's go. GCC only: Clang links its runtimes its own way.
    "quon_gcc_sanitizer_ldflags": ["-static-libubsan"]
  }
}
