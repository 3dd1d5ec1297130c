// POSIX side: whether a name is still the file held, as a server says.
#include "posix_names.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// On SMB a listing is a look at the server. The checks of one step of the
// run (the lock file's name and the counter's before the rename, and again
// after it) are answered by one listing, kept from the step's first check
// until look_again() begins the next step. A listing too long to keep is
// taken anew for each check.
static struct {
    bool held; // a listing is kept, of size bytes
    ssize_t size;
    alignas(struct dirent64) char entries[4096];
} kept;

void look_again()
{
    kept.held = false;
}

const char *kept_listing(ssize_t *size)
{
    *size = kept.size;
    return kept.held ? kept.entries : nullptr;
}

// Whether the directory's listing shows name as the file held.
static bool listed_as(const char *name, const struct statx &held)
{
    bool listed = false;
    auto check = [&](const struct dirent64 &entry) {
        listed = listed || (strcmp(entry.d_name, name) == 0 && entry.d_ino == held.stx_ino);
    };
    if (kept.held) {
        each_entry(kept.entries, kept.size, check);
        return listed;
    }
    ssize_t size = 0;
    list_directory([&](const struct dirent64 &entry) {
        check(entry);
        if (size >= 0 && size + entry.d_reclen <= (ssize_t)sizeof kept.entries) {
            memcpy(kept.entries + size, &entry, entry.d_reclen);
            size += entry.d_reclen;
        } else {
            size = -1;
        }
    });
    kept.held = size >= 0;
    kept.size = size;
    return listed;
}

// Whether name in the counter's directory is, right now, the file held.
// Looked up by name, which the system retries where a share's handle went
// stale, and on a share asked of the server, not of the client's cache.
// An SMB client answers a query by name through any handle it holds open
// on that name, this run's own among them, so that a file removed or
// renamed on the server or from another station still seems named: there
// the directory's listing, which the server answers, tells the number,
// and the client keeps what the listing said of each file it names, its
// creation time too, which the status then asked without a sync gives.
bool names(const char *name, const struct statx &held)
{
    struct statx named;
    if (found.on_smb)
        return listed_as(name, held) &&
               statx(found.dir_fd, name, AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, status_mask,
                     &named) == 0 &&
               same_file(held, named);
    return statx(found.dir_fd, name, AT_SYMLINK_NOFOLLOW | fresh(), status_mask, &named) == 0 &&
           same_file(held, named);
}

// An SMB client keeps a file that a process closed open at the server for
// a moment, and gives that handle to the next open of the same name with
// the same flags, even where another station has given the name to
// another file since: the run then reads the old file, while a status
// asked of its descriptor shows whichever file the client last took the
// name for. A seek to the end has the client ask the server through the
// handle itself (it fails with ESTALE where the answer is another file
// than the client's), and the status is taken as that answer left it.
// Like the other calls that reach the server, the seek is made again
// while a client that reconnects answers EAGAIN.
int stat_held(int fd, struct statx *st)
{
    if (!found.on_smb)
        return stat_fd(fd, st);
    off_t at = lseek(fd, 0, SEEK_CUR);
    if (at < 0 || when_free([=] { return lseek(fd, 0, SEEK_END); }) < 0 ||
        lseek(fd, at, SEEK_SET) < 0)
        return -1;
    return statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, status_mask, st);
}

// An NFS server's handle of a file names it for good, where its number
// may be given anew to a file made after it was removed. Once the name has
// been asked of the server, both handles are the client's to give, with
// no further call to the server: one look instead of two. Whether the two
// are the same handle, or -1 where the client cannot give them (a server's
// handle too long for the call), and the two looks must tell.
static int same_handle(int fd, const char *name)
{
    alignas(struct file_handle) unsigned char held_room[sizeof(struct file_handle) + MAX_HANDLE_SZ],
        named_room[sizeof held_room];
    auto *held = reinterpret_cast<struct file_handle *>(held_room);
    auto *named = reinterpret_cast<struct file_handle *>(named_room);
    int held_mount, named_mount;
    held->handle_bytes = named->handle_bytes = MAX_HANDLE_SZ;
    if (name_to_handle_at(fd, "", held, &held_mount, AT_EMPTY_PATH) != 0)
        return -1;
    if (name_to_handle_at(found.dir_fd, name, named, &named_mount, 0) != 0)
        return errno == EOVERFLOW || errno == EOPNOTSUPP ? -1 : 0;
    return held_mount == named_mount && held->handle_type == named->handle_type &&
           held->handle_bytes == named->handle_bytes &&
           memcmp(held->f_handle, named->f_handle, held->handle_bytes) == 0;
}

bool is_named(int fd, const struct statx &opened, const char *name)
{
    struct statx held, named;
    if (on_nfs()) {
        if (statx(found.dir_fd, name, AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC, status_mask,
                  &named) != 0)
            return false;
        if (int same = same_handle(fd, name); same >= 0)
            return same == 1;
        return stat_held(fd, &held) == 0 && names(name, held);
    }
    return names(name, opened);
}
