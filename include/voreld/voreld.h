/* Records shared between the voreld host and its interpreter modules.
 *
 * Host and modules are built apart and exchange pointers to these records,
 * so the layouts below are an ABI: members, order, widths and signedness
 * must not change. The header is plain C so that modules may be written in
 * C or C++. */
#ifndef VORELD_VORELD_H
#define VORELD_VORELD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Value type codes. Bit 15 is set exactly for the codes whose value is a
 * pointer held in value.ptr. */
#define VTYPE_UINT8 0x0011
#define VTYPE_UINT16 0x0012
#define VTYPE_UINT32 0x0013
#define VTYPE_BOOL 0x0050
#define VTYPE_IPV4 0x0100
#define VTYPE_STRING 0x8020
#define VTYPE_BYTES 0x8030
#define VTYPE_POINTER_BIT 0x8000
/* An IPv6 address: value.ptr points at its 16 bytes in network order (the
 * address as it lies in the packet), valid while the host holds the
 * message. Sixteen bytes do not fit the value union, hence the pointer. */
#define VTYPE_IPV6 0x8100
/* Host-side values that no packet module hands over: the connection
 * records of the conntrack source. A 64-bit count in value.ui64, and a
 * time stamp in nanoseconds since 1970 (UTC) in value.ui64. */
#define VTYPE_UINT64 0x0014
#define VTYPE_TIME_NS 0x0200

/* Key flag bits. */
#define KEYF_PRESENT 0x0001 /* value set for the packet in hand */
#define KEYF_RELEASE 0x0002 /* value is heap memory the host frees after the packet */

/* Key and interpreter names: at most 31 characters plus the NUL. */
#define VOREL_NAME_LEN 32

/* Log levels of __voreld_log. */
#define VOREL_LOG_DEBUG 1
#define VOREL_LOG_INFO 3
#define VOREL_LOG_NOTICE 5
#define VOREL_LOG_ERROR 7
#define VOREL_LOG_FATAL 8

typedef struct vorel_iret {
    struct vorel_iret *next;     /* host's link; modules leave it null */
    struct vorel_iret *cur_next; /* host's second link */
    uint32_t len;                /* host's use; 0 in module tables */
    uint16_t type;               /* VTYPE_* */
    uint16_t flags;              /* KEYF_* */
    char key[VOREL_NAME_LEN];
    union {
        uint8_t b;
        uint8_t ui8;
        uint16_t ui16;
        uint32_t ui32;
        uint64_t ui64;
        int8_t i8;
        int16_t i16;
        int32_t i32;
        int64_t i64;
        void *ptr;
    } value;
} vorel_iret_t;

struct vorel_packet_msg;

typedef struct vorel_interpreter {
    struct vorel_interpreter *next; /* host's link; null as shipped */
    char name[VOREL_NAME_LEN];
    uint32_t id; /* host's use; 0 as shipped */
    /* Returns ip->result, or null when the packet yields no keys. A null
     * result is always returned before any key is written. */
    vorel_iret_t *(*interp)(struct vorel_interpreter *ip, struct vorel_packet_msg *pkt);
    uint32_t key_num;     /* number of keys at result */
    vorel_iret_t *result; /* the interpreter's static key array */
} vorel_interpreter_t;

/* One logged packet, laid out as the kernel's logging target wrote it for a
 * 64-bit host. The packet bytes start at offset 185, directly behind mac,
 * so every header field inside payload lies unaligned. */
typedef struct vorel_packet_msg {
    uint64_t mark;
    int64_t timestamp_sec; /* 0: the message carries no time stamp */
    int64_t timestamp_usec;
    uint32_t hook;
    char indev_name[16];
    char outdev_name[16];
    /* 4 bytes of alignment filler */
    uint64_t data_len; /* bytes in payload */
    char prefix[32];
    uint8_t mac_len; /* valid bytes in mac; may exceed its 80 */
    uint8_t mac[80];
    uint8_t payload[]; /* data_len bytes, starting with the IPv4 (or IPv6) header */
} vorel_packet_msg_t;

#define VOREL_MAC_CAPACITY 80
#define VOREL_PAYLOAD_OFFSET 185

/* Packet families, as bits: which network protocol a message's payload
 * begins with. The host hands a record only the messages of the families
 * it takes. */
#define VOREL_FAMILY_IPV4 0x0001u
#define VOREL_FAMILY_IPV6 0x0002u

/* register_interpreter files a record under IPv4, as it always has. A
 * module whose records take other families exports, beside its load-time
 * entry, a table of these under the name VOREL_FAMILIES_SYMBOL, ended by an
 * entry with an empty name. The host reads it once the module is loaded:
 * each entry gives the families of the registered record of that name,
 * from whichever module it came, so that a family can take records another
 * module registered (IPv6 messages through BASE's "raw" and "oob"). A
 * record no table names stays IPv4 alone. */
typedef struct vorel_family {
    char name[VOREL_NAME_LEN]; /* an interpreter's name */
    uint32_t families;         /* VOREL_FAMILY_* bits */
} vorel_family_t;

#define VOREL_FAMILIES_SYMBOL "vorel_families"

/* Host services, resolved in the host when the module is loaded. */

/* Takes one interpreter record by address and keeps it while the module
 * is loaded. Returns 0, or -1 when the host refuses the record (for
 * instance a name already registered). */
int register_interpreter(vorel_interpreter_t *ip);

/* Logs one message. file and line name the caller's source position. */
void __voreld_log(int level, const char *file, int line, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 4, 5)))
#endif
    ;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VORELD_VORELD_H */
