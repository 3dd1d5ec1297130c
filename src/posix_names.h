// POSIX side: checks that a name is still the file held; the listing.
#pragma once

#include "posix_base.h"

#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

// Whether name in the counter's directory is, right now, the file held
// (by its status, or by the descriptor fd), asked of the server on a
// share.
bool names(const char *name, const struct statx &held);
// The same of the file that fd holds, whose status opened is as the run
// took it when it opened or made the file: a file keeps its number and
// creation time, so they are not asked again, but on NFS the server's
// handles are compared, which no later file of the same number shares.
bool is_named(int fd, const struct statx &opened, const char *name);
// Begins a step of checks by name: on SMB the listing that answered the
// checks of the step before is not used again.
void look_again();
// The listing kept for the step, and its size, or nullptr.
const char *kept_listing(ssize_t *size);

// The status of the file that fd holds, as the file server has it where
// that can differ from the client's (SMB).
int stat_held(int fd, struct statx *st);

// Calls each(entry) for every entry of the counter's directory, read
// straight from a descriptor, with no stream to allocate nor opendir and
// readdir to bind (beside_names says why that counts). The first
// listing reads the directory held; every later one opens it anew, since a
// client may answer a listing read again through one descriptor from what
// it was given the first time (the opening costs a share one call more).
template <typename Each> void each_entry(const char *entries, ssize_t n, Each each)
{
    for (ssize_t at = 0; at < n;) {
        const auto *entry = reinterpret_cast<const struct dirent64 *>(entries + at);
        each(*entry);
        at += entry->d_reclen;
    }
}

template <typename Each> void list_directory(Each each)
{
    int fd = found.dir_listed ? openat(found.dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                              : found.dir_fd;
    found.dir_listed = true;
    alignas(struct dirent64) char entries[4096];
    for (ssize_t n; fd >= 0 && (n = getdents64(fd, entries, sizeof entries)) > 0;)
        each_entry(entries, n, each);
    if (fd >= 0 && fd != found.dir_fd)
        (void)close(fd);
}

// The same, from the listing kept for the step where there is one (on SMB,
// the lock file's check right after the lock: a dead run's file is there
// by then), else from a listing taken now.
template <typename Each> void each_listed(Each each)
{
    ssize_t n;
    if (const char *entries = kept_listing(&n))
        each_entry(entries, n, each);
    else
        list_directory(each);
}
