#!/usr/bin/env bash
# The header check itself: each case is a one-header source tree that the check must pass, or
# refuse with the given words.
#   check_headers_test.sh COMPILER
set -euo pipefail

compiler=$1
check="$(dirname "$0")/check_headers.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
run_case() {  # run_case NAME EXPECTED HEADER_TEXT  (EXPECTED empty: the check passes)
    local name=$1 expected=$2 text=$3
    local tree="$work/$name"
    mkdir -p "$tree/unit"
    printf '#pragma once\n%s\n' "$text" >"$tree/unit/unit.h"
    local output status=0
    output=$("$check" "$compiler" "$tree" 1 2>&1) || status=$?
    if [ -z "$expected" ]; then
        [ $status -eq 0 ] && return
        echo "FAIL $name: refused a sound header:"; echo "$output"
    else
        [ $status -ne 0 ] && grep -qF "$expected" <<<"$output" && return
        echo "FAIL $name: expected a refusal naming \"$expected\", got (status $status):"
        echo "$output"
    fi
    failures=$((failures + 1))
}

run_case sound "" 'namespace n { bool RemoveFile(const wchar_t* path); }'
run_case macro_name "changes when <windows.h> comes first" \
    'namespace n { bool DeleteFile(const wchar_t* path); }'
run_case macro_undone "" \
    '#if defined(_WIN32)
#include <windows.h>
#undef PostMessage
#endif
struct Queue { bool PostMessage(int message); };'
run_case posix_header "POSIX header" '#include <unistd.h>'
run_case posix_type "POSIX type" 'namespace n { using Id = pid_t; }'
run_case not_for_windows "does not compile" 'static_assert(sizeof(void*) == 8);'
run_case warning "does not compile" 'inline int f(int unused) { return 0; }'

if [ $failures -ne 0 ]; then
    echo "$failures case(s) failed" >&2
    exit 1
fi
echo "the header check refuses what it must and passes the rest"
