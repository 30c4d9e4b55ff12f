#pragma once

// What the C library offers beyond POSIX, decided once for the POSIX sources.

#include <unistd.h>

// posix_spawn_file_actions_addclosefrom_np: glibc 2.34 and later. __GLIBC_PREREQ is glibc's own
// macro, so it is only used inside a test that it exists: in the same #if as `defined`, a
// preprocessor without it rejects the whole line, whatever the `defined` says.
#if defined(__GLIBC__) && defined(__GLIBC_PREREQ)
#if __GLIBC_PREREQ(2, 34)
#define SI_HAVE_SPAWN_CLOSEFROM 1
#endif
#endif
