// POSIX side: whom a run trusts, and what makes a counter one that can
// never be replaced.
#pragma once

#include <sys/stat.h>

// Refuses a counter that could never be replaced as it stands.
int check_counter(const struct statx &st);

// Whether a file beside the counter belongs to a user whom a run trusts
// with the counter; distrusted says why one that a run goes by, the lock
// file or the end of the block, is not to be trusted, or nullptr.
bool trusted(const struct statx &st);
const char *distrusted(const struct statx &st);
