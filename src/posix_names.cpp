// POSIX side: whether a name is still the file held, as a server says.
#include "posix_names.h"
#include "posix.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// Whether the directory's listing shows name as the file held.
static bool listed_as(const char *name, const struct statx &held)
{
    bool listed = false;
    list_directory([&](const struct dirent64 &entry) {
        listed = listed || (strcmp(entry.d_name, name) == 0 && entry.d_ino == held.stx_ino);
    });
    return listed;
}

// Whether name in the counter's directory is, right now, the file held.
// Looked up by name, which the system retries where a share's handle went
// stale, and on a share asked of the server, not of the client's cache.
// An SMB client answers a query by name through any handle it holds open
// on that name, this run's own among them, so that a file removed or
// renamed on the server or from another station still seems named: there
// the directory's listing, which the server answers, tells.
bool names(const char *name, const struct statx &held)
{
    struct statx named;
    int fresh = found.on_share ? AT_STATX_FORCE_SYNC : 0;
    return statx(found.dir_fd, name, AT_SYMLINK_NOFOLLOW | fresh, STATX_INO, &named) == 0 &&
           same_file(held, named) && (!found.on_smb || listed_as(name, held));
}

bool is_named(int fd, const char *name)
{
    struct statx held;
    return stat_fd(fd, &held) == 0 && names(name, held);
}
