// Keeps libzrha among a test binary's needed libraries: the interposer
// defines every call a test may make, and a linker that drops unneeded
// libraries would leave its forwarding with nothing to reach.
#include "zrha.h"

extern "C" const char *(*const zrtest_keep_libzrha)(int);
extern "C" const char *(*const zrtest_keep_libzrha)(int) = zrha_strerror;
