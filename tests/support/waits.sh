# Waiting for an event, for the tests that source this: a test waits for
# what it needs to have happened, never for a time, with a bound that is
# there for a hang only.
#   wait_until TENTHS CMD...  until CMD succeeds, checked every tenth of a
#                             second; false when it has not within TENTHS
#   signals_ready PID         PID handles SIGTERM and SIGHUP (voreld's
#                             handlers are in place: a signal is not fatal)
#   waits_in PID REGEX        a thread of PID waits in the kernel in a
#                             function that REGEX matches (its wchan:
#                             pipe_write, do_sys_poll, ...)

wait_until() {
    local tenths=$1 i
    shift
    for i in $(seq "$tenths"); do
        "$@" && return 0
        sleep 0.1
    done
    "$@"
}

signals_ready() {
    local mask
    mask=$(awk '/^SigCgt:/ { print $2 }' "/proc/$1/status" 2>/dev/null) || return 1
    [ -n "$mask" ] && (((0x$mask >> 14) & 1)) && (((0x$mask >> 0) & 1))
}

waits_in() {
    cat /proc/"$1"/task/*/wchan 2>/dev/null | grep -qE "$2"
}
