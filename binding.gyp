# Builds build/Release/quon_drive_extension.node with node-gyp (Node.js and Electron).
{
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
      "cflags_cc": ["-std=c++17", "-Wall", "-Wextra"],
      "cflags_cc!": ["-fno-exceptions"],
      "conditions": [
        ["OS!='win'", {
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
          "msvs_settings": {
            # 1 is /EHsc (common.gypi's 0 turns exception handling off).
            "VCCLCompilerTool": {"ExceptionHandling": 1, "AdditionalOptions": ["/std:c++17"]},
            "VCLinkerTool": {"DelayLoadDLLs": ["node.exe"]}
          }
        }]
      ]
    }
  ]
}
