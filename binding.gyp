# Builds build/Release/quon_drive_extension.node with node-gyp (Node.js and Electron).
#
# Variables (node-gyp rebuild -- -Dname=value; scripts/build.js sets them):
#   quon_werror=1               warnings are errors (the project's own builds; never a user's
#                               npm install, where a newer compiler's new warning must not fail it)
#   quon_sanitize=address,...   a sanitizer build (Linux; loaded with the runtime preloaded)
#   quon_gcc=1                  the compiler is GCC (scripts/build.js asks it)
#   quon_portable=1             the prebuilt binaries (scripts/prebuild.js): they load on every
#                               glibc from 2.28 on and need no libstdc++ of the user's
#
# The source lists and the flags that the CMake trees share with this file are in sources.gypi.
{
  "includes": ["sources.gypi"],
  "variables": {"quon_werror%": 0, "quon_sanitize%": "", "quon_gcc%": 0, "quon_portable%": 0},
  "targets": [
    {
      "target_name": "quon_drive_extension",
      "sources": ["<@(quon_binding_sources)", "<@(quon_core_sources)"],
      "include_dirs": ["extend"],
      "cflags_cc": ["-std=c++20", "<@(quon_warning_flags)"],
      "cflags_cc!": ["-fno-exceptions"],
      "conditions": [
        ["OS=='linux'", {
          # The library lives in someone else's process: it exports nothing that another library
          # could bind to or replace (extend/linux/exports.map), binds its relocations at load
          # into a read-only table, and carries stack canaries and checked libc calls.
          "cflags": [
            # The host's headers as system headers: their own warnings (-Wshadow) are not ours.
            "-isystem<(node_root_dir)/include/node",
            "-fvisibility=hidden",
            "<@(quon_hardening_flags)",
            "<@(quon_fortify_flags)"
          ],
          "cflags_cc": ["-fvisibility-inlines-hidden"],
          # gyp writes flags into its Makefile unquoted, so an absolute path would split where
          # the package's path has a space; the link runs in build/, beside extend/.
          "ldflags": [
            "-Wl,--version-script=../extend/linux/exports.map",
            "<@(quon_hardening_ldflags)"
          ],
          "sources": [
            "<@(quon_linux_output_sources)",
            "<@(quon_linux_hardware_sources)",
            "<@(quon_linux_registration_sources)"
          ]
        }],
        ["OS=='linux' and quon_werror==1", {"cflags": ["-Werror"]}],
        ["OS=='linux' and quon_portable==1", {
          # The C++ runtime linked in and kept local, and glibc's names at their 2.28 versions
          # (extend/linux/glibc_compat_linux.cc). Before glibc 2.34 the thread functions that
          # file calls are libpthread's: the library names it, ahead of libc, so that they bind
          # even in a host that has not loaded it.
          "sources": ["<@(quon_linux_portable_sources)"],
          "ldflags": ["<@(quon_portable_ldflags)"],
          "libraries": ["<@(quon_portable_libraries)"]
        }],
        ["OS=='linux' and quon_sanitize!=''", {
          # Fortified calls would bypass the sanitizer's checks of the same calls.
          "cflags": ["-fsanitize=<(quon_sanitize)", "<@(quon_sanitizer_flags)"],
          "cflags!": ["<@(quon_fortify_flags)"],
          "ldflags": ["-fsanitize=<(quon_sanitize)"]
        }],
        ["OS=='linux' and quon_sanitize!='' and quon_gcc==1", {
          "ldflags": ["<@(quon_gcc_sanitizer_ldflags)"]
        }],
        ["OS=='win'", {
          # The module brings its own delay-load hook (extend/win/delay_load_hook.cc), so that
          # its host functions bind to whatever executable hosts it. node-gyp's own hook is off,
          # and with it node-gyp's DelayLoadDLLs: node.exe is delay-loaded here instead.
          # node-gyp links kernel32, shell32, ole32, oleaut32, delayimp and node.lib itself.
          "win_delay_load_hook": "false",
          "sources": [
            "<@(quon_win_registration_sources)",
            "<@(quon_win_output_sources)",
            "<@(quon_win_hardware_sources)"
          ],
          # Node's common.gypi builds without C++ exceptions; the module contains its own.
          "defines!": ["_HAS_EXCEPTIONS=0"],
          "libraries": ["delayimp.lib", "iphlpapi.lib", "ole32.lib", "oleaut32.lib", "wbemuuid.lib"],
          # The only export stays the registration cell: MSVC exports nothing it is not told to.
          # Control Flow Guard checks indirect calls (compiler and linker both); /sdl adds the
          # SDL's run-time checks and turns its security warnings into errors.
          "msvs_settings": {
            # 1 is /EHsc (common.gypi's 0 turns exception handling off).
            "VCCLCompilerTool": {
              "ExceptionHandling": 1,
              "WarningLevel": 4,
              "AdditionalOptions": ["/std:c++20", "/guard:cf", "/sdl"]
            },
            "VCLinkerTool": {"DelayLoadDLLs": ["node.exe"], "AdditionalOptions": ["/guard:cf"]}
          }
        }]
      ]
    }
  ]
}
