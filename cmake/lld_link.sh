#!/bin/sh
# A gcc -wrapper that links with lld in place of GNU ld (Debian's mingw GCC
# ignores -fuse-ld=lld): gcc runs each of its programs through this script,
# which runs every one as it is but collect2, whose GNU ld arguments lld's
# mingw mode takes, without the LTO plugin's. The simulated engine's DLL is
# linked so: lld exports the names that its part in Microsoft's ABI marks
# for export, where GNU ld does not read them.
program="$1"
shift
case "$program" in
  */collect2) ;;
  *) exec "$program" "$@" ;;
esac
for argument in "$@"; do
  shift
  case "$argument" in
    -plugin | */liblto_plugin.so | -plugin-opt=*) ;;
    *) set -- "$@" "$argument" ;;
  esac
done
exec ld.lld "$@"
