#!/bin/sh
# Every DLL that a program or module imports is one that Windows itself has: anything else (a
# zlib1.dll, libstdc++-6.dll, libwinpthread-1.dll) would be missing on the machine it ships to,
# while wine, which carries some of them, would still run it.
#   check_imports.sh OBJDUMP FILE...
set -u
objdump=$1
shift
status=0
for file in "$@"; do
  dlls=$("$objdump" -p "$file" | sed -n 's/^[[:space:]]*DLL Name: //p') || {
    echo "$file: $objdump cannot read it" >&2
    exit 1
  }
  for dll in $dlls; do
    case $(echo "$dll" | tr '[:upper:]' '[:lower:]') in
      kernel32.dll | user32.dll | advapi32.dll | msvcrt.dll | ws2_32.dll | crypt32.dll | \
      bcrypt.dll | ntdll.dll | shell32.dll | ole32.dll | oleaut32.dll | rpcrt4.dll | \
      iphlpapi.dll | secur32.dll | userenv.dll | wtsapi32.dll | version.dll | shlwapi.dll | \
      psapi.dll | dbghelp.dll | api-ms-win-*.dll) ;;
      *) echo "$file imports $dll, which Windows does not ship" >&2; status=1 ;;
    esac
  done
done
exit $status
