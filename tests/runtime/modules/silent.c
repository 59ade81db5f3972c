/* A module that loads but registers nothing. */
__attribute__((constructor)) static void silent_init(void) {}
