#!/bin/sh
# The tool's --help as help2man reads it for the man page: the list of
# commands and the table of exit codes under headings that help2man makes
# sections of their own (COMMANDS, EXIT STATUS) rather than paragraphs of
# OPTIONS and EXAMPLES, and after them each command's own options, a
# section a command (OPTIONS OF UPGRADE, ...).
# Usage: cmake/man_page_help.sh TOOL --help
tool="$1"
shift
help="$("$tool" "$@")" || exit
printf '%s\n' "$help" | sed -e 's/^\(Sub\)\{0,1\}[Cc]ommands:$/*Commands*/' -e 's/^Exit codes:$/*Exit status*/'
[ "$1" = "--help" ] || exit 0
# the commands: the names that the list of commands begins its lines with
commands="$(printf '%s\n' "$help" |
  awk '/^(Sub)?[Cc]ommands:$/ { listed = 1; next } /^$/ { listed = 0 } listed && /^  [a-z]/ { print $1 }')"
for command in $commands; do
  [ "$command" = help ] && continue
  options="$("$tool" "$command" --help |
    awk '/^Options:$/ { listed = 1; next } /^$/ { listed = 0 } listed && !/^  -h,--help/ { print }')" || exit
  printf '\n*Options of %s*\n%s\n' "$command" "$options"
done
