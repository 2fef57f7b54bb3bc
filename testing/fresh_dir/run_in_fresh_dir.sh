#!/bin/sh
# Runs a command in a new empty folder of its own (under $TMPDIR) and removes the folder
# afterwards, keeping the command's exit status. For test processes that write files into
# their working folder before main() runs, so that runs at the same time never share them.
dir=$(mktemp -d) || exit 1
cd "$dir" || exit 1
"$@"
rc=$?
cd / && rm -rf "$dir"
exit $rc
