// The few calls that differ between POSIX and Windows, so that the address
// file steps read the same on both. Paths are UTF-8. On failure a call
// returns -1 or nullptr and leaves the reason in errno.
#pragma once

#include <cstdio>

struct file_id {
    unsigned long long volume, index;
    bool regular;
};

// The path of the file that name finally refers to, links resolved, in
// storage from malloc.
char *final_path(const char *name);

// Opens path for reading, as bytes, not inherited by children.
FILE *open_counter(const char *path);

// Takes an exclusive lock on f, waiting for it. It is dropped when f is
// closed or the process ends, however it ends.
int lock_file(FILE *f);

int id_of_file(FILE *f, file_id *id);
int id_of_path(const char *path, file_id *id);

// Creates a new file beside path with the permissions (and, where allowed,
// the owner) of like, and stores its name from malloc in *temp. Fails when
// path itself may not be written, so that such a file is never replaced.
FILE *create_temp(const char *path, FILE *like, char **temp);

// Flushes f to stable storage.
int sync_file(FILE *f);

// Puts temp in the place of path in one atomic step.
int rename_file(const char *temp, const char *path);

// Makes a rename into the directory of path survive a power loss.
int sync_dir(const char *path);

int remove_file(const char *path);
