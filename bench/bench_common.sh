# Helpers shared by the end-to-end comparisons (local_compare.sh, cloud_compare.sh); sourced, never run.
# The caller sets TOOLS, BASE (the work folder's root) and, while a phase is measured, TIME_FILE.
# shellcheck shell=bash

note() { echo "== $*"; }
uses() { [[ " $TOOLS " == *" $1 "* ]]; }
size_of() { [[ -e "$1" ]] && du -sb "$1" | awk '{ printf "%.1f", $1 / 1048576 }' || echo "-"; }

# Under measure, the command runs under /usr/bin/time and ends with a sync of the work folder's file system, so
# that writing back what a tool (or its server) left in the page cache counts for every tool alike.
timed() {
    if [[ -n "$TIME_FILE" ]]; then
        # shellcheck disable=SC2016  # expanded by the inner shell
        # With IO_FILE set, the shell's own I/O counters (which include the reaped command's) go there before the
        # sync: "write_bytes" is what the command sent (or left dirty) for the storage layer.
        /usr/bin/time -v -o "$TIME_FILE" sh -c 'status=0; "$@" || status=$?
            [ -z "${IO_FILE:-}" ] || cat /proc/$$/io >"$IO_FILE"; sync -f "$0"; exit "$status"' "$BASE" "$@"
    else
        "$@"
    fi
}

# Cold-cache phases need root and a writable drop_caches; choose_cache_drop finds out once and says so.
CAN_DROP=0
drop_caches() {
    if [[ $CAN_DROP == 1 ]]; then
        sync
        echo 3 >/proc/sys/vm/drop_caches
    fi
}
choose_cache_drop() {
    if [[ $EUID == 0 ]] && sync && (echo 3 >/proc/sys/vm/drop_caches) 2>/dev/null; then
        CAN_DROP=1
        CACHE_NOTE="page cache dropped before every timed command"
    else
        CACHE_NOTE="page cache NOT dropped (needs root and a writable /proc/sys/vm/drop_caches); times are warm-cache"
    fi
    note "$CACHE_NOTE"
}

# require_space KIB: stops the run when the work folder's file system has less free space.
require_space() {
    local available_kib
    available_kib="$(df -Pk "$BASE" | awk 'NR == 2 { print $4 }')"
    ((available_kib > $1)) ||
        die "$BASE has $((available_kib / 1024)) MiB free; this scale needs about $(($1 / 1024)) MiB"
}
