/* Compiled as C: the shared header must stay usable by modules written in
 * C, with the same layout the C++ side sees. */
#include <voreld/voreld.h>

#include <stddef.h>

_Static_assert(offsetof(vorel_packet_msg_t, mark) == 0, "mark");
_Static_assert(offsetof(vorel_packet_msg_t, timestamp_sec) == 8, "timestamp_sec");
_Static_assert(offsetof(vorel_packet_msg_t, timestamp_usec) == 16, "timestamp_usec");
_Static_assert(offsetof(vorel_packet_msg_t, hook) == 24, "hook");
_Static_assert(offsetof(vorel_packet_msg_t, indev_name) == 28, "indev_name");
_Static_assert(offsetof(vorel_packet_msg_t, outdev_name) == 44, "outdev_name");
_Static_assert(offsetof(vorel_packet_msg_t, data_len) == 64, "data_len");
_Static_assert(offsetof(vorel_packet_msg_t, prefix) == 72, "prefix");
_Static_assert(offsetof(vorel_packet_msg_t, mac_len) == 104, "mac_len");
_Static_assert(offsetof(vorel_packet_msg_t, mac) == 105, "mac");
_Static_assert(offsetof(vorel_packet_msg_t, payload) == 185, "payload");
_Static_assert(sizeof(vorel_packet_msg_t) == 192, "natural size");
_Static_assert(sizeof(vorel_iret_t) == 64, "key record");
_Static_assert(offsetof(vorel_iret_t, value) == 56, "value");
_Static_assert(sizeof(vorel_interpreter_t) == 72, "interpreter record");

/* Seen from the C++ test, so the two compilers are compared. */
const size_t vorel_c_layout[] = {
    sizeof(vorel_packet_msg_t),
    offsetof(vorel_packet_msg_t, payload),
    sizeof(vorel_iret_t),
    offsetof(vorel_iret_t, type),
    offsetof(vorel_iret_t, flags),
    offsetof(vorel_iret_t, key),
    offsetof(vorel_iret_t, value),
    sizeof(vorel_interpreter_t),
    offsetof(vorel_interpreter_t, interp),
    offsetof(vorel_interpreter_t, result),
};
