#!/usr/bin/env bash
# Counts the instructions (callgrind) that one run of the command takes,
# its workers included: repeatable on a busy machine, where times are not.
#   bench/instructions.sh PYTHON unpack|pack SOURCES
# prints the total; the difference between a folder of N files and one of
# 1 file, over N - 1, is the cost of a file, start-up left out. PYTHON is
# the interpreter whose qvxml is measured (that of a virtual environment).
set -euo pipefail
python=$1 command=$2 sources=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
XDG_STATE_HOME="$work/state" valgrind --tool=callgrind --trace-children=yes --callgrind-out-file="$work/cg.%p" \
  "$python" -m qvxml_cli "$command" "$sources" -o "$work/out" -j 1 -q 2>"$work/log"
grep -h "^summary:" "$work"/cg.* | awk '{total += $2} END {print total}'
