// POSIX side: what a new file beside the counter gets of the counter.
// Nobody gains or loses access through a run.
#include "posix_files.h"
#include "messages.h"
#include "posix_base.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

// The owner may only be kept where the process may set it; the group
// alone is still worth keeping for a counter shared by a group. Only what
// differs is set, so that a file system that stores no owners or modes
// (FAT), and shows every file alike, or one that cannot set owners at all,
// is no reason to refuse. A group that cannot be kept is, where the group
// may do more than others: the counter's group would be locked out.
static bool keeps_none()
{
    return errno == ENOSYS || errno == ENOTSUP;
}

int carry_owner(int fd, mode_t mode, struct statx *now)
{
    if (stat_fd(fd, now) != 0)
        return -1;
    mode_t group = mode >> 3 & 7, others = mode & 7;
    bool group_has_more = group & ~others;
    if ((now->stx_uid != found.counter_st.stx_uid || now->stx_gid != found.counter_st.stx_gid) &&
        fchown(fd, found.counter_st.stx_uid, found.counter_st.stx_gid) != 0 &&
        fchown(fd, (uid_t)-1, found.counter_st.stx_gid) != 0 && group_has_more && !keeps_none())
        return -1;
    return 0;
}

// now is the status taken after the owner was given, or after anything
// since that changed the bits: a change of owner only ever takes bits
// away, so it tells what is left to set.
int carry_mode(int fd, mode_t mode, bool needed, const struct statx &now)
{
    if ((now.stx_mode & 07777) != mode && fchmod(fd, mode) != 0 && needed && !keeps_none())
        return -1;
    return 0;
}

// A counter that nobody may write, which only root advances, leaves the
// lock file to its owner, who may set its bits anyway: with none, not even
// the owner's runs could open it once the counter may be written again.
mode_t lock_mode()
{
    mode_t mode = 0;
    for (mode_t write : {S_IWUSR, S_IWGRP, S_IWOTH})
        if (found.counter_st.stx_mode & write)
            mode |= write | write << 1; // the read bit stands one above the write bit
    return mode ? mode : S_IRUSR | S_IWUSR;
}

static const char acl_name[] = "system.posix_acl_access";

// The counter's access control list, as read once for the file open as
// from, once read is set.
static struct {
    bool read;
    int from;
    ssize_t size; // -1 where it has none, or cannot be read: errno in error
    int error;
    char value[XATTR_SIZE_MAX];
} counter_acl;

void forget_counter_attributes()
{
    counter_acl.read = false;
}

static void read_counter_acl(int from)
{
    if (counter_acl.read && counter_acl.from == from)
        return;
    counter_acl.read = true;
    counter_acl.from = from;
    counter_acl.size = fgetxattr(from, acl_name, counter_acl.value, sizeof counter_acl.value);
    counter_acl.error = errno;
}

// The stored form of an access control list: a 4-byte version, then
// 8-byte entries of a 2-byte tag, a 2-byte permission and a 4-byte id.
// A counter without one leaves the lock file none: one inherited from a
// default list of the directory goes. Only what differs is written, so
// that a run can bring an older lock file to the counter's list at the
// cost of one read. A list written or removed changes the file's bits,
// which *now, where given, is then asked again for.
int carry_lock_access(int fd, int counter_fd, struct statx *now)
{
    static char value[sizeof counter_acl.value], had[sizeof value];
    read_counter_acl(counter_fd);
    ssize_t size = counter_acl.size;
    ssize_t had_size = fgetxattr(fd, acl_name, had, sizeof had);
    bool done;
    if (size < 4) {
        if (had_size < 0)
            return 0;
        done = fremovexattr(fd, acl_name) == 0;
    } else {
        memcpy(value, counter_acl.value, (size_t)size);
        for (ssize_t at = 4; at + 8 <= size; at += 8) {
            uint16_t perm;
            memcpy(&perm, value + at + 2, sizeof perm);
            perm = (perm & 2) ? 6 : 0;
            memcpy(value + at + 2, &perm, sizeof perm);
        }
        if (had_size == size && memcmp(had, value, (size_t)size) == 0)
            return 0;
        done = fsetxattr(fd, acl_name, value, (size_t)size, 0) == 0;
        if (!done && keeps_none())
            return 0;
    }
    if (!done)
        return -1;
    return now ? stat_fd(fd, now) : 0;
}

// chattr flags such as no-dump or no-copy-on-write, where the file system
// has them. The new file is still empty, as some of them require.
static void carry_flags(int to, int from)
{
    int want, have;
    if (ioctl(from, FS_IOC_GETFLAGS, &want) != 0 || ioctl(to, FS_IOC_GETFLAGS, &have) != 0)
        return;
    want = (have & ~FS_FL_USER_MODIFIABLE) | (want & FS_FL_USER_MODIFIABLE);
    if (want != have)
        (void)ioctl(to, FS_IOC_SETFLAGS, &want);
}

static bool listed(const char *names, ssize_t size, const char *name)
{
    for (const char *at = names; at < names + size; at += strlen(at) + 1)
        if (strcmp(at, name) == 0)
            return true;
    return false;
}

// The attributes a user sets, and the access control list. The others are
// the system's own (security labels, trusted.*), which a new file gets as
// the system gives it.
static bool carried(const char *name)
{
    return strncmp(name, "user.", 5) == 0 || strcmp(name, acl_name) == 0;
}

// The value of the counter's attribute name, in *value: the access
// control list as read once (for the lock file too), any other asked now.
// Its size, or -1 with errno set.
static ssize_t counter_attribute(int from, const char *name, const char **value)
{
    static char other[XATTR_SIZE_MAX];
    if (strcmp(name, acl_name) != 0) {
        *value = other;
        return fgetxattr(from, name, other, sizeof other);
    }
    read_counter_acl(from);
    *value = counter_acl.value;
    errno = counter_acl.error;
    return counter_acl.size;
}

// The carried attributes, exactly: one that the new file inherited from a
// default list of the directory goes again. One that cannot be kept
// refuses the run rather than change who may do what. Where anything is
// set, the file's bits may have changed with it: *now is asked again.
int carry_attributes(int to, int from, struct statx *now)
{
    static char names[XATTR_LIST_MAX], inherited[XATTR_LIST_MAX];
    carry_flags(to, from);
    ssize_t listed_here = when_free([=] { return flistxattr(from, names, sizeof names); });
    if (listed_here < 0)
        return errno == ENOTSUP ? exit_ok
                                : fail(exit_cannot_replace, "cannot list its attributes", errno);
    // A new file inherits only from the directory's default access control
    // list; where there is none it has nothing to drop, and is not listed
    // (on SMB a listing is a look at the server, and breaks the run's own
    // lease on the file).
    ssize_t listed_new = fgetxattr(found.dir_fd, "system.posix_acl_default", nullptr, 0) > 0
                             ? flistxattr(to, inherited, sizeof inherited)
                             : 0;
    for (const char *name = inherited; name < inherited + listed_new; name += strlen(name) + 1)
        if (carried(name) && !listed(names, listed_here, name) && fremovexattr(to, name) != 0)
            return fail(exit_cannot_replace, "cannot drop an inherited attribute", errno);
    bool set = false, writable = false; // user attributes need a file that may be written
    for (const char *name = names; name < names + listed_here; name += strlen(name) + 1) {
        if (!carried(name))
            continue;
        if (!writable && strcmp(name, acl_name) != 0)
            writable = fchmod(to, 0600) == 0;
        const char *value;
        ssize_t size = counter_attribute(from, name, &value);
        if (size < 0 || fsetxattr(to, name, value, (size_t)size, 0) != 0) {
            char reason[XATTR_NAME_MAX + 64];
            (void)snprintf(reason, sizeof reason, "cannot keep its attribute %.255s", name);
            return fail(exit_cannot_replace, reason, errno);
        }
        set = true;
    }
    if (set && stat_fd(to, now) != 0)
        return fail(exit_cannot_replace, "cannot keep its permissions", errno);
    return exit_ok;
}
