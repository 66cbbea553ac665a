#!/usr/bin/env bash
# The headers of src/ hold on Windows: each one, in a translation unit of its own, is compiled by
# the Windows cross compiler after <windows.h> and without it (-Wall -Wextra -Werror), and its own
# preprocessed text must be the same both ways, so that no name of ours is turned into one of the
# macros of <windows.h> (CreateDirectory, DeleteFile, GetMessage, ...). No header may include a
# POSIX system header or use a POSIX type; the POSIX side's own headers (platform/posix/) are
# not headers of the boundary and are left out. Headers of libraries that the sources use
# (JsonCpp) come from the INCLUDE_DIRs.
#   check_headers.sh COMPILER SOURCE_DIR JOBS [INCLUDE_DIR...]
set -euo pipefail

compiler=$1
src=$(cd "$2" && pwd)
jobs=$3
shift 3
library_includes=""
for dir in "$@"; do
    library_includes+=" -isystem $dir"
done

posix_headers='(unistd|fcntl|dirent|dlfcn|poll|pthread|signal|termios|pwd|grp|link|ifaddrs|netdb|sched|spawn|semaphore|syslog|iconv|(sys|netinet|arpa|net|netpacket)/[a-z_/]+)\.h'
posix_types='pid_t|uid_t|gid_t|mode_t|ssize_t|off_t|socklen_t|sockaddr[a-z_0-9]*'

# The lines of our own files in preprocessed output, blanks squeezed, empty lines dropped.
own_lines() {
    awk -v root="$src/" '
        /^# [0-9]+ "/ { file = $3; gsub(/"/, "", file); next }
        index(file, root) == 1 {
            gsub(/[ \t]+/, " "); sub(/^ /, ""); sub(/ $/, "")
            if ($0 != "") print
        }'
}

check_one() {
    local header=$1 failed=0 report
    local with_windows
    with_windows=$(printf '#include <windows.h>\n#include "%s"\n' "$src/$header")
    local alone
    alone=$(printf '#include "%s"\n' "$src/$header")
    local flags=(-std=c++20 -Wall -Wextra -Werror -I"$src" $library_includes -x c++ -)
    report=$({
        for unit in "$with_windows" "$alone"; do
            if ! out=$(printf '%s\n' "$unit" | "$compiler" -fsyntax-only "${flags[@]}" 2>&1); then
                local order="without <windows.h>"
                [ "$unit" = "$alone" ] || order="after <windows.h>"
                echo "$header does not compile $order:"
                echo "$out" | head -20
                failed=1
            fi
        done
        if [ $failed -eq 0 ]; then
            local renamed
            renamed=$(diff <(printf '%s\n' "$alone" | "$compiler" -E "${flags[@]}" | own_lines) \
                           <(printf '%s\n' "$with_windows" | "$compiler" -E "${flags[@]}" | own_lines) \
                      | grep '^[<>]' | head -10 || true)
            if [ -n "$renamed" ]; then
                echo "$header changes when <windows.h> comes first (a name of it is a macro there):"
                echo "$renamed"
            fi
        fi
        grep -nE "^[[:space:]]*#[[:space:]]*include[[:space:]]*<$posix_headers>" "$src/$header" |
            sed "s|^|$header: POSIX header: |" || true
        grep -nwE "$posix_types" "$src/$header" | sed "s|^|$header: POSIX type: |" || true
    } 2>&1)
    if [ -n "$report" ]; then
        printf '%s\n\n' "$report"
        return 1
    fi
}
export -f check_one own_lines
export compiler src library_includes posix_headers posix_types

cd "$src"
headers=$(find . -name '*.h' -not -path './platform/posix/*' | sed 's|^\./||' | sort)
count=$(wc -l <<<"$headers")
if xargs -P "$jobs" -I{} bash -c 'check_one "$1"' _ {} <<<"$headers"; then
    echo "$count headers hold on Windows ($compiler)"
else
    echo "some of the $count headers do not hold on Windows ($compiler)" >&2
    exit 1
fi
