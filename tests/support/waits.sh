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
#   read_to_end PID FIFO      PID has read all that FIFO holds and waits
#                             for more: what was sent has been taken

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

read_to_end() {
    waits_in "$1" 'pipe_read|poll' && python3 - "$2" <<'PY'
import fcntl, os, struct, sys, termios
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_NONBLOCK)  # a writer is there
left = struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]
sys.exit(0 if left == 0 else 1)
PY
}
