#!/bin/bash
# The throwaway local users of the tests of another user's attacks on a run
# as root: made once for the whole suite (concurrent useradd calls can fail
# on the lock of /etc/passwd) and removed after its last test.
#   local_users.sh create|remove USER...
# Without root, create makes nothing and says so: those tests then skip.
set -u
action=$1
shift
if [ "$(id -u)" != 0 ] || ! command -v useradd >/dev/null; then
    echo "SKIPPED: the local users need root and useradd"
    exit 0
fi
# useradd and userdel wait a while for the lock of /etc/passwd, which
# another build's suite may hold; they say 10 when it stays taken
run_locked()
{
    local tries=0 status
    while :; do
        "$@"
        status=$?
        [ "$status" != 10 ] || [ "$tries" -ge 30 ] && return "$status"
        tries=$((tries + 1))
        sleep 1
    done
}
status=0
for user in "$@"; do
    case $action in
    create)
        # left by a suite that was killed: taken as it is
        id -u "$user" >/dev/null 2>&1 && continue
        run_locked useradd --system --user-group --no-create-home --home-dir /nonexistent \
            --shell /usr/sbin/nologin "$user" || { echo "cannot add the user $user"; status=1; }
        ;;
    remove)
        id -u "$user" >/dev/null 2>&1 || continue
        run_locked userdel --force "$user" || { echo "cannot remove the user $user"; status=1; }
        ;;
    *)
        echo "usage: $0 create|remove USER..."
        exit 2
        ;;
    esac
done
exit "$status"
