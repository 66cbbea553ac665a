#!/bin/sh
# Two wine processes started apart, as two test processes are: the first holds a named mapping,
# the second opens it.
#   named_objects_pair.sh PROGRAM.exe EMULATOR...
set -u
program=$1
shift
name="Local\\kz-named-objects-pair-$$"
"$@" "$program" hold "$name" &
holder=$!
"$@" "$program" open "$name"
opener=$?
wait "$holder"
holder=$?
echo "holder exit $holder, opener exit $opener"
[ "$holder" -eq 0 ] && [ "$opener" -eq 0 ]
