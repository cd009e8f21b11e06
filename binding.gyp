# Builds build/Release/quon_drive_extension.node with node-gyp (Node.js and Electron).
#
# Variables (node-gyp rebuild -- -Dname=value; scripts/build.js sets them):
#   quon_werror=1               warnings are errors (the project's own builds; never a user's
#                               npm install, where a newer compiler's new warning must not fail it)
#   quon_sanitize=address,...   a sanitizer build (Linux; loaded with the runtime preloaded)
{
  "variables": {"quon_werror%": 0, "quon_sanitize%": ""},
  "targets": [
    {
      "target_name": "quon_drive_extension",
      "sources": [
        "extend/quon_drive_extension.cc",
        "extend/device_identifiers.cc",
        "extend/diagnostic_output.cc",
        "extend/inventory_query.cc",
        "extend/md5_digest.cc"
      ],
      "include_dirs": ["extend"],
      "cflags_cc": ["-std=c++20", "-Wall", "-Wextra", "-Wshadow"],
      "cflags_cc!": ["-fno-exceptions"],
      "conditions": [
        ["OS!='win'", {
          # The library lives in someone else's process: it exports nothing that another library
          # could bind to or replace (extend/linux/exports.map), binds its relocations at load
          # into a read-only table, and carries stack canaries and checked libc calls.
          "cflags": [
            # The host's headers as system headers: their own warnings (-Wshadow) are not ours.
            "-isystem<(node_root_dir)/include/node",
            "-fvisibility=hidden",
            "-fstack-protector-strong",
            "-U_FORTIFY_SOURCE",
            "-D_FORTIFY_SOURCE=2"
          ],
          "cflags_cc": ["-fvisibility-inlines-hidden"],
          # gyp writes flags into its Makefile unquoted, so an absolute path would split where
          # the package's path has a space; the link runs in build/, beside extend/.
          "ldflags": [
            "-Wl,--version-script=../extend/linux/exports.map",
            "-Wl,-z,relro,-z,now"
          ],
          "sources": [
            "extend/linux/adapter_list_linux.cc",
            "extend/linux/com_guids_linux.cc",
            "extend/linux/com_linux.cc",
            "extend/linux/module_loader_linux.cc",
            "extend/linux/oleaut_linux.cc",
            "extend/linux/product_uuid_linux.cc",
            "extend/linux/standard_output_linux.cc",
            "extend/linux/wide_output_linux.cc",
            "extend/linux/wmi_linux.cc"
          ]
        }],
        ["OS!='win' and quon_werror==1", {"cflags": ["-Werror"]}],
        ["OS!='win' and quon_sanitize!=''", {
          # Fortified calls would bypass the sanitizer's checks of the same calls.
          "cflags": [
            "-fsanitize=<(quon_sanitize)",
            "-fno-sanitize-recover=all",
            "-fno-omit-frame-pointer"
          ],
          "cflags!": ["-D_FORTIFY_SOURCE=2"],
          # GCC's shared UBSan runtime, beside ASan's, ignores log_path: linked in, it writes its
          # reports where ASan's go.
          "ldflags": ["-fsanitize=<(quon_sanitize)", "-static-libubsan"]
        }],
        ["OS=='win'", {
          # The module brings its own delay-load hook (extend/win/delay_load_hook.cc), so that
          # its host functions bind to whatever executable hosts it. node-gyp's own hook is off,
          # and with it node-gyp's DelayLoadDLLs: node.exe is delay-loaded here instead.
          # node-gyp links kernel32, shell32, ole32, oleaut32, delayimp and node.lib itself.
          "win_delay_load_hook": "false",
          "sources": [
            "extend/win/delay_load_hook.cc",
            "extend/win/module_loader_win.cc",
            "extend/win/standard_output_win.cc",
            "extend/win/wide_output_win.cc"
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
