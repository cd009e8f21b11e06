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
            "extend/linux/com_linux.cc",
            "extend/linux/module_loader_linux.cc",
            "extend/linux/oleaut_linux.cc",
            "extend/linux/product_uuid_linux.cc",
            "extend/linux/wide_output_linux.cc",
            "extend/linux/wmi_linux.cc"
          ]
        }],
        ["OS=='win'", {
          # The module binds node.exe itself (extend/win/module_loader_win.cc), so that it
          # works in any host executable whatever its file name.
          "win_delay_load_hook": "false",
          "sources": [
            "extend/win/module_loader_win.cc",
            "extend/win/wide_output_win.cc"
          ],
          "libraries": ["delayimp.lib", "iphlpapi.lib", "ole32.lib", "oleaut32.lib", "wbemuuid.lib"],
          "msvs_settings": {
            "VCCLCompilerTool": {"ExceptionHandling": 1, "AdditionalOptions": ["/std:c++17"]},
            "VCLinkerTool": {"DelayLoadDLLs": ["node.exe"]}
          }
        }]
      ]
    }
  ]
}
