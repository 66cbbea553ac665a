#!/bin/sh
# Every DLL that a program or module imports is one that Windows itself has: anything else (a
# zlib1.dll, libstdc++-6.dll, libwinpthread-1.dll) would be missing on the machine it ships to,
# while wine, which carries some of them, would still run it. With --exports, each file also
# exports exactly the names listed, undecorated, and nothing else (a module that the client
# loads by an export's name).
#   check_imports.sh OBJDUMP [--allow "DLL..."] [--exports "NAME..."] FILE...
# --allow replaces the list of DLLs that every Windows has by a shorter one of the caller's.
set -uf
objdump=$1
shift
allowed="kernel32.dll user32.dll advapi32.dll msvcrt.dll ws2_32.dll crypt32.dll bcrypt.dll
  ntdll.dll shell32.dll ole32.dll oleaut32.dll rpcrt4.dll iphlpapi.dll secur32.dll userenv.dll
  wtsapi32.dll version.dll shlwapi.dll psapi.dll dbghelp.dll api-ms-win-*.dll"
exports=
check_exports=no
while [ $# -gt 0 ]; do
  case $1 in
    --allow) allowed=$2; shift 2 ;;
    --exports) exports=$2; check_exports=yes; shift 2 ;;
    *) break ;;
  esac
done
status=0
for file in "$@"; do
  listing=$("$objdump" -p "$file") || {
    echo "$file: $objdump cannot read it" >&2
    exit 1
  }
  for dll in $(echo "$listing" | sed -n 's/^[[:space:]]*DLL Name: //p'); do
    lower=$(echo "$dll" | tr '[:upper:]' '[:lower:]')
    known=no
    for pattern in $allowed; do
      # shellcheck disable=SC2254 # the list holds patterns such as api-ms-win-*.dll
      case $lower in $pattern) known=yes ;; esac
    done
    if [ $known = no ]; then
      echo "$file imports $dll, which is not among the allowed DLLs: $(echo $allowed)" >&2
      status=1
    fi
  done
  [ $check_exports = yes ] || continue
  # The names of the export table: "[   0] Name" lines after its heading, up to a blank line.
  found=$(echo "$listing" |
    sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^[[:space:]]*$/s/^[[:space:]]*\[ *[0-9]*\] //p' |
    sort)
  wanted=$(for name in $exports; do echo "$name"; done | sort)
  if [ "$found" != "$wanted" ]; then
    echo "$file exports [$(echo $found)], expected exactly [$(echo $wanted)]" >&2
    status=1
  fi
done
exit $status
