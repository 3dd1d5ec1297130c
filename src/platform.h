// The few calls that differ between POSIX and Windows, so that the address
// file steps read the same on both. Paths are UTF-8. On failure a call
// returns -1 or nullptr and leaves the reason in errno.
#pragma once

#include <cstdio>

enum { lock_failed = -2 };

// Opens the file that name finally refers to (links resolved) for reading
// as bytes, under an exclusive lock on the counter that lasts until
// replace_file, or until the process ends however it ends. Stores the
// stream in *f and that file's path, from malloc, in *path. Returns 0, -1
// when the file cannot be opened, or lock_failed.
int open_locked(const char *name, FILE **f, char **path);

bool is_regular(FILE *f);

// Creates a new file beside path with the permissions (and, where allowed,
// the owner) of like, and stores its name from malloc in *temp. Fails when
// path itself may not be written, so that such a file is never replaced.
FILE *create_temp(const char *path, FILE *like, char **temp);

// Flushes f to stable storage.
int sync_file(FILE *f);

// Puts temp in the place of path in one atomic step that survives a power
// loss, then closes held, the locked stream on the old file, ending the
// lock.
int replace_file(FILE *held, const char *temp, const char *path);

int remove_file(const char *path);
