#!/bin/sh
# The tool's --help as help2man reads it for the man page: the list of
# commands and the table of exit codes under headings that help2man makes
# sections of their own (COMMANDS, EXIT STATUS) rather than paragraphs of
# OPTIONS and EXAMPLES.
# Usage: cmake/man_page_help.sh TOOL --help
tool="$1"
shift
help="$("$tool" "$@")" || exit
printf '%s\n' "$help" | sed -e 's/^\(Sub\)\{0,1\}[Cc]ommands:$/*Commands*/' -e 's/^Exit codes:$/*Exit status*/'
