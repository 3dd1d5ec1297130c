// POSIX side: checks that a name is still the file held; the listing.
#pragma once

#include "posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Whether name in the counter's directory is, right now, the file held
// (by its status, or by the descriptor fd), asked of the server on a
// share.
bool names(const char *name, const struct statx &held);
bool is_named(int fd, const char *name);

// The status of the file that fd holds, as the file server has it where
// that can differ from the client's (SMB).
int stat_held(int fd, struct statx *st);

// Calls each(entry) for every entry of the counter's directory, read
// straight from a descriptor, with no stream to allocate. The directory is
// opened anew for it: a client may answer a listing read again through
// one descriptor from what it was given the first time.
template <typename Each> void list_directory(Each each)
{
    int fd = openat(found.dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    alignas(struct dirent64) char entries[4096];
    for (ssize_t n; fd >= 0 && (n = getdents64(fd, entries, sizeof entries)) > 0;)
        for (ssize_t at = 0; at < n;) {
            const auto *entry = reinterpret_cast<const struct dirent64 *>(entries + at);
            each(*entry);
            at += entry->d_reclen;
        }
    if (fd >= 0)
        (void)close(fd);
}
