#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs a CLI11 program's --help-all for help2man, with each subcommand's block as a section of
# its own ("Command run:", its description, its options); the text itself is unchanged.
# Usage: cli11-help.sh PROGRAM NAME ARGS... (help2man gives ARGS; NAME is how usage shows it)
set -euo pipefail
program=$1
name=$2
shift 2
[[ ${1:-} == --help-all ]] || exec -a "$name" "$program" "$@"
exec -a "$name" "$program" --help-all | awk '
  /^Subcommands:$/ { sub_ = 1; next }
  sub_ && /^[a-z][a-z0-9-]*$/ { print "Command " $0 ":"; desc = 1; next }
  desc { desc = 0; print; print ""; next }
  sub_ && /^[^ ]/ { sub_ = 0 }
  sub_ && /^  (Options|Positionals):$/ { next }
  sub_ && /^    / { print substr($0, 3); next }
  { print }'
