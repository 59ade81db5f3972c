/* Hands every record of an interpreter table to the host, in table order.
 * The table ends at the first record without an interpreter function; the
 * host's answer is not examined, so a refused record does not stop the
 * walk. */
#ifndef VORELD_EXTENSIONS_REGISTER_TABLE_H
#define VORELD_EXTENSIONS_REGISTER_TABLE_H

#include <voreld/voreld.h>

static inline void vorel_register_table(vorel_interpreter_t *table) {
    for (vorel_interpreter_t *ip = table; ip->interp != NULL; ++ip)
        (void)register_interpreter(ip);
}

#endif
