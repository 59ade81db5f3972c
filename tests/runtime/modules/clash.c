/* A module whose only record has a name BASE registered first ("ip"), so
 * the host refuses it. */
#include <voreld/voreld.h>

#include <stddef.h>

static vorel_iret_t clash_keys[1] = {{.type = VTYPE_UINT8, .key = "ip.clash"}};

static vorel_iret_t *clash_run(vorel_interpreter_t *ip, vorel_packet_msg_t *pkt) {
    (void)ip;
    (void)pkt;
    return NULL;
}

static vorel_interpreter_t clash = {
    .name = "ip", .interp = clash_run, .key_num = 1, .result = clash_keys};

__attribute__((constructor)) static void clash_init(void) {
    register_interpreter(&clash);
}
