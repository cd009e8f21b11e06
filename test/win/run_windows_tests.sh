#!/bin/sh
# The Windows build, run for real under Wine: unit_tests.exe and quon-device-id.exe, each in a
# world of its own (a user, network and mount namespace with chosen adapters, no SMBIOS files and
# a fixture machine id), checked byte for byte, and compared with the Linux quon-device-id in the
# same world. Then the module's Windows loader in a real 32-bit Windows Node.js (the ia32 host of
# scripts/releases.js, fetched from the npm registry once into the build tree): host_probe.node,
# built from the loader's files, loads through its record's context-aware register function on the
# main thread, also in a renamed copy of node.exe and under --force-context-aware, and through the
# exported initializer in a worker, each environment's cleanup hook running when it ends.
#
# Usage: run_windows_tests.sh SOURCE_DIR [LINUX_QUON_DEVICE_ID]
# Builds out/win32 (or $QUON_WIN32_BUILD_DIR) when needed. Exits 77 (skipped) when Wine, mingw or
# user namespaces are missing, unless CI=true, where that is a failure. A Windows Node.js that
# cannot be fetched leaves out only its own checks, and is a failure under CI=true too.
#
# Wine's server remembers the adapters it saw first and answers from the namespace it started in,
# so every world gets a fresh prefix (an overlay of one prepared prefix) and thus its own server.
set -u

# ---- Inside a world: called again through unshare with --world NAME -----------------------------

MACHINE_ID=00112233445566778899aabbccddeeff
UUID=00112233-4455-6677-8899-AABBCCDDEEFF

identifier() {  # value salt: what both programs must print, computed by md5sum
  [ -n "$1" ] || return 0
  printf '%s%s' "$1" "$2" | md5sum | cut -c1-32
}

# The expected stdout of quon-device-id: the salt line before each identifier when exactly one
# argument was given, the address line, the query's marker, count and UUID, then the JSON line.
write_expected() {  # file address salt-given salt
  {
    if [ "$3" = yes ]; then printf '%s\r\n' "$4"; fi
    if [ -n "$2" ]; then printf '%s\r\n' "$2"; fi
    if [ "$3" = yes ]; then printf '%s\r\n' "$4"; fi
    printf 's6\r\n1\r\n%s\r\n' "$UUID"
    printf '{"getMacDeviceIdentify":"%s","getMacUUID":"%s"}\r\n' \
      "$(identifier "$2" "$4")" "$(identifier "$UUID" "$4")"
  } >"$1"
}

failures=0
report() {  # status name
  if [ "$1" -eq 0 ]; then echo "ok   $2"; else echo "FAIL $2"; failures=$((failures + 1)); fi
}

show_difference() {  # expected actual
  echo "  expected:"; od -c "$1" | sed 's/^/    /'
  echo "  actual:"; od -c "$2" | sed 's/^/    /'
}

# Reports a run that must end with status 0 and exactly the expected bytes.
check_output() {  # status expected actual stderr name
  if [ "$1" -eq 0 ] && cmp -s "$2" "$3"; then
    report 0 "$5"
  else
    report 1 "$5 (exit $1)"
    show_difference "$2" "$3"
    sed 's/^/  stderr: /' "$4"
  fi
}

# Runs both programs with the given arguments and checks Windows' bytes, then Linux' lines.
check_case() {  # name address salt-given salt -- arguments...
  name=$1 address=$2 given=$3 salt=$4
  shift 5
  dir=$WORLD_DIR/case
  mkdir -p "$dir"
  write_expected "$dir/expected" "$address" "$given" "$salt"

  wine "$WIN32_DIR/quon-device-id.exe" "$@" >"$dir/windows" 2>"$dir/windows.err"
  check_output $? "$dir/expected" "$dir/windows" "$dir/windows.err" \
    "$WORLD: quon-device-id.exe $name"

  if [ -n "$LINUX_TOOL" ]; then
    tr -d '\r' <"$dir/expected" >"$dir/expected.lf"
    "$LINUX_TOOL" "$@" >"$dir/linux" 2>"$dir/linux.err"
    check_output $? "$dir/expected.lf" "$dir/linux" "$dir/linux.err" \
      "$WORLD: Linux quon-device-id $name, same as Windows"
  fi
}

# Adapters as "index:address" pairs, made as veth pairs in the order given; the loopback (index
# 1, no hardware address) is always there. Wine lists them in ascending index.
make_adapters() {
  n=0
  while [ $# -ge 2 ]; do
    ip link add "q$n" index "${1%%:*}" address "${1#*:}" type veth \
      peer name "q$((n + 1))" index "${2%%:*}" address "${2#*:}" || return 1
    n=$((n + 2))
    shift 2
  done
}

# A fresh Wine prefix for this world: an overlay of the prepared one, or a copy of it.
make_prefix() {
  mkdir -p "$WORLD_DIR/upper" "$WORLD_DIR/work" "$WORLD_DIR/prefix"
  mount -t overlay overlay \
    -o "lowerdir=$PREFIX_BASE,upperdir=$WORLD_DIR/upper,workdir=$WORLD_DIR/work" \
    "$WORLD_DIR/prefix" 2>/dev/null || cp -a "$PREFIX_BASE/." "$WORLD_DIR/prefix"
}

# The machine id both platforms read: Wine's WMI from dbus' copy, the Linux layer from either.
mount_machine_id() {
  printf '%s\n' "$MACHINE_ID" >"$WORLD_DIR/machine-id"
  for target in /etc/machine-id /var/lib/dbus/machine-id; do
    if [ -e "$target" ]; then
      mount --bind "$WORLD_DIR/machine-id" "$target" || return 1
    elif [ -d "${target%/*}" ]; then
      mount -t tmpfs none "${target%/*}" && cp "$WORLD_DIR/machine-id" "$target" || return 1
    else
      echo "cannot place $target" >&2
      return 1
    fi
  done
}

# The host probe in the Windows Node.js: each order of loading, byte for byte. The probe's lines
# go through its C runtime's text-mode stdout (CR LF), the host's own through its stream (LF).
check_host() {  # name executable order node-options... ; expected lines on stdin, "|" for CR LF
  name=$1 executable=$2 order=$3
  shift 3
  dir=$WORLD_DIR/host
  mkdir -p "$dir"
  sed 's/|$/\r/' >"$dir/expected"
  # The host refuses to start unless Windows 10 or later is reported; Wine reports an older one.
  NODE_SKIP_PLATFORM_CHECK=1 wine "$executable" "$@" "${executable%/*}/host_probe.cjs" "$order" \
    >"$dir/actual" 2>"$dir/actual.err"
  check_output $? "$dir/expected" "$dir/actual" "$dir/actual.err" "$WORLD: $name"
}

# The executable under its own name, and a renamed copy in a folder without any node.exe: the
# loader's hook must bind the probe's host import to the copy, not look for a library. Each
# environment's cleanup hook runs when that environment ends, a worker's before the main thread
# sees it exit, while the library is still loaded. The record has both register functions, and
# the host calls the context-aware one; so --force-context-aware changes nothing.
run_host_checks() {
  for folder in "$WORLD_DIR/node" "$WORLD_DIR/renamed"; do
    mkdir -p "$folder"
    cp "$WIN32_DIR/test/host_probe.node" "$SOURCE_DIR/test/win/host_probe.cjs" "$folder/"
  done
  cp "$WINDOWS_NODE" "$WORLD_DIR/node/node.exe"
  cp "$WINDOWS_NODE" "$WORLD_DIR/renamed/Quon-Host.exe"
  # The record on the main thread, then the initializer in a worker: the same with or without
  # --force-context-aware.
  main_first="$(cat <<EOF
host: modules $WINDOWS_ABI
probe: context-aware record, exports given, module given, context given|
main: loaded {}
probe: initializer, exports given, module given, context given|
worker: loaded
probe: cleanup of an initializer's environment|
worker: exit 0
probe: cleanup of the record's environment|
EOF
)"
  for executable in "$WORLD_DIR/node/node.exe" "$WORLD_DIR/renamed/Quon-Host.exe"; do
    check_host "${executable##*/}: the record on the main thread, the initializer in a worker" \
      "$executable" main-first <<EOF
$main_first
EOF
    check_host "${executable##*/}: the record in a worker, the initializer on the main thread" \
      "$executable" worker-first <<EOF
host: modules $WINDOWS_ABI
probe: context-aware record, exports given, module given, context given|
worker: loaded
probe: initializer, exports given, module given, context given|
main: loaded {}
probe: cleanup of the record's environment|
worker: exit 0
probe: cleanup of an initializer's environment|
EOF
  done
  check_host "node.exe --force-context-aware: the same" "$WORLD_DIR/node/node.exe" \
    main-first --force-context-aware <<EOF
$main_first
EOF
}

run_world() {
  WORLD=$1
  WORLD_DIR=$WORK_DIR/$WORLD
  mkdir -p "$WORLD_DIR"
  mount -t tmpfs none "$WORLD_DIR" || return 1
  case $WORLD in
    first-adapter) make_adapters 20:0a:1b:2c:3d:4e:5f 10:00:11:22:33:44:55 ;;
    other-first) make_adapters 5:0a:1b:2c:3d:4e:5f 30:00:11:22:33:44:55 ;;
    loopback-only | node-host) ;;
  esac || { echo "cannot make the adapters of $WORLD" >&2; return 1; }
  # Hides the SMBIOS files (/sys/class/dmi/id), so that the UUID comes from the machine id.
  mount -t tmpfs none /sys/class || return 1
  mount_machine_id || return 1
  make_prefix || return 1
  export WINEPREFIX="$WORLD_DIR/prefix"

  case $WORLD in
    first-adapter)
      # What the Windows procedure must find in this world, for the tests of its real libraries.
      QUON_TEST_ADAPTER_ADDRESS=00-11-22-33-44-55 QUON_TEST_PRODUCT_UUID=$UUID \
        wine "$WIN32_DIR/test/unit_tests.exe" >"$WORLD_DIR/unit_tests.log" 2>&1
      status=$?
      if [ $status -ne 0 ]; then sed 's/^/  /' "$WORLD_DIR/unit_tests.log"; fi
      report $status "$WORLD: unit_tests.exe ($(grep -c '^\[       OK \]' "$WORLD_DIR/unit_tests.log") passed)"

      # Every byte fixed: servers store these identifiers.
      printf '%s\r\n' 00-11-22-33-44-55 s6 1 "$UUID" \
        '{"getMacDeviceIdentify":"88440ff9dd5d5c6819d6d4652279a1bc","getMacUUID":"320fc9484f9d0c0b45733192a5341e68"}' \
        >"$WORLD_DIR/fixed"
      wine "$WIN32_DIR/quon-device-id.exe" >"$WORLD_DIR/fixed.out" 2>/dev/null
      if cmp -s "$WORLD_DIR/fixed" "$WORLD_DIR/fixed.out"; then
        report 0 "$WORLD: quon-device-id.exe prints the stored identifiers"
      else
        report 1 "$WORLD: quon-device-id.exe prints the stored identifiers"
        show_difference "$WORLD_DIR/fixed" "$WORLD_DIR/fixed.out"
      fi

      a=00-11-22-33-44-55
      check_case "without salt" $a no "" --
      check_case "with salt" $a yes pepper -- pepper
      check_case "with a salt beyond ASCII and the ANSI code page" $a yes "sälz-€-塩" -- "sälz-€-塩"
      check_case "with a salt holding spaces" $a yes "two words" -- "two words"
      check_case "with an empty salt" $a yes "" -- ""
      check_case "with two arguments (no salt)" $a no "" -- one two
      ;;
    other-first)
      check_case "without salt" 0A-1B-2C-3D-4E-5F no "" --
      check_case "with salt" 0A-1B-2C-3D-4E-5F yes pepper -- pepper
      ;;
    loopback-only)
      check_case "without salt" "" no "" --
      check_case "with salt" "" yes pepper -- pepper
      ;;
    node-host)
      run_host_checks
      ;;
  esac
  wineserver -k 2>/dev/null
  return $((failures > 0))
}

if [ "${1:-}" = --world ]; then
  run_world "$2"
  exit $?
fi

# ---- Outside: tools, build, prepared prefix, then one namespace per world -----------------------

SOURCE_DIR=${1:?usage: run_windows_tests.sh SOURCE_DIR [LINUX_QUON_DEVICE_ID]}
LINUX_TOOL=${2:-}
WIN32_DIR=${QUON_WIN32_BUILD_DIR:-$SOURCE_DIR/out/win32}

# Under CI=true every check must run: what is skipped elsewhere fails there.
in_ci() {
  [ "${CI:-}" = true ]
}

unavailable() {
  if in_ci; then
    echo "FAIL: $* (CI=true: the Windows tests must run)" >&2
    exit 1
  fi
  echo "SKIP: $*; the Windows build is not tested" >&2
  exit 77
}

for tool in wine wineserver i686-w64-mingw32-g++-posix i686-w64-mingw32-dlltool cmake unshare \
  ip md5sum; do
  command -v "$tool" >/dev/null 2>&1 || unavailable "$tool is not installed"
done
unshare -rnm true 2>/dev/null || unavailable "user namespaces (unshare -rnm) are not available"
if [ -n "$LINUX_TOOL" ] && [ ! -x "$LINUX_TOOL" ]; then
  echo "FAIL: the Linux quon-device-id ($LINUX_TOOL) has not been built" >&2
  exit 1
fi

if [ ! -f "$WIN32_DIR/CMakeCache.txt" ]; then
  cmake -S "$SOURCE_DIR" -B "$WIN32_DIR" \
    -DCMAKE_TOOLCHAIN_FILE="$SOURCE_DIR/cmake/mingw-i686.cmake" || exit 1
fi
cmake --build "$WIN32_DIR" -j8 || exit 1

export WINEDEBUG=-all
# Wine decodes the Unix arguments through the locale: UTF-8, so that non-ASCII salts survive.
export LC_ALL=C.UTF-8

# One prepared prefix per Wine version; its first start takes several seconds.
PREFIX_BASE=$WIN32_DIR/wineprefix
if [ "$(cat "$PREFIX_BASE.version" 2>/dev/null)" != "$(wine --version)" ]; then
  rm -rf "$PREFIX_BASE" "$PREFIX_BASE.new"
  WINEPREFIX="$PREFIX_BASE.new" WINEDLLOVERRIDES="mscoree=;mshtml=" wineboot -i >/dev/null 2>&1
  WINEPREFIX="$PREFIX_BASE.new" wineserver -w
  [ -f "$PREFIX_BASE.new/system.reg" ] || { echo "FAIL: wineboot made no prefix" >&2; exit 1; }
  mv "$PREFIX_BASE.new" "$PREFIX_BASE"
  wine --version >"$PREFIX_BASE.version"
fi

# The real 32-bit Windows Node.js pinned in scripts/releases.js, fetched from the npm registry
# once per build tree (scripts/support.js). It comes without Node.js headers; only its C exports
# are callable from mingw code, and the probe needs no more.
read_release() {  # expression over the manifest's WINDOWS
  node -p "const { WINDOWS } = require(require('path').resolve(process.argv[1])); $1" \
    "$SOURCE_DIR/scripts/releases.js"
}
WINDOWS_HOST=$(read_release '`${WINDOWS.hosts.ia32}@${WINDOWS.version}`') || exit 1
WINDOWS_ABI=$(read_release 'WINDOWS.abi') || exit 1
WINDOWS_PACKAGE=$WIN32_DIR/packages/$(printf '%s' "$WINDOWS_HOST" | tr @ -)
WINDOWS_NODE=$WINDOWS_PACKAGE/bin/node.exe
node -e 'require(require("path").resolve(process.argv[1]))
  .fetchPackage(process.argv[2], process.argv[3], ["bin/node.exe"])
  .then(({ reason }) => reason && console.error(reason))' \
  "$SOURCE_DIR/scripts/support.js" "$WINDOWS_HOST" "$WINDOWS_PACKAGE"
worlds="first-adapter other-first loopback-only"
if [ -f "$WINDOWS_NODE" ]; then
  worlds="$worlds node-host"
elif in_ci; then
  echo "FAIL: $WINDOWS_HOST could not be fetched with npm pack (CI=true: its checks must run)" >&2
  exit 1
else
  echo "SKIP: $WINDOWS_HOST could not be fetched with npm pack; its checks are left out" >&2
fi

WORK_DIR=$WIN32_DIR/wine-worlds
mkdir -p "$WORK_DIR"
export LINUX_TOOL WIN32_DIR PREFIX_BASE WORK_DIR SOURCE_DIR WINDOWS_NODE WINDOWS_ABI

result=0
for world in $worlds; do

  unshare -rnm sh "$0" --world "$world" || result=1
done
[ $result -eq 0 ] && echo "all Windows checks passed" || echo "some Windows checks failed"
exit $result
