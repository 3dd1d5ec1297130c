// POSIX side of the platform calls, for Linux: the counter's directory held
// open and every later name looked up in it with the *at calls, a lock file
// locked with fcntl, fsync and renameat.
#include "macinc.h"
#include "platform.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

static int dir_fd = -1;            // the counter's directory, open for syncing
static char counter[NAME_MAX + 1]; // the counter's name in it
static struct statx dir_st, counter_st;
static int lock_fd = -1;
static const char *lock_name;

// Locks that belong to the open lock file rather than to the process,
// where the system has them; either kind is passed on by NFS and SMB.
#ifdef F_OFD_SETLKW
enum { wait_for_lock = F_OFD_SETLKW, set_lock = F_OFD_SETLK };
#else
enum { wait_for_lock = F_SETLKW, set_lock = F_SETLK };
#endif

static int stat_fd(int fd, struct statx *st)
{
    return statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, st);
}

static bool same_file(const struct statx &a, const struct statx &b)
{
    return a.stx_ino == b.stx_ino && a.stx_dev_major == b.stx_dev_major &&
           a.stx_dev_minor == b.stx_dev_minor;
}

// Whether name in the counter's directory is, right now, the file held.
static bool is_named(int fd, const char *name)
{
    struct statx held, named;
    return stat_fd(fd, &held) == 0 &&
           statx(dir_fd, name, AT_SYMLINK_NOFOLLOW, STATX_INO, &named) == 0 &&
           same_file(held, named);
}

// Walks name from the working directory one component at a time. A link
// is opened as itself, so that the owner checked is the owner of the
// target read; its target then takes its place in the walk. A link is
// trusted when it belongs to the running user, to root, or to the owner
// of the file the walk ends on: anyone else could have planted it to turn
// a run, say by root, onto a file of theirs to destroy. Leaves the
// counter's directory in *dir as a path handle, its name in counter and
// its status in *st, or returns the reason it cannot be reached.
static const char *walk(const char *name, int *dir, struct statx *st)
{
    char path[PATH_MAX], target[PATH_MAX];
    uid_t owners[40];
    int links = 0;
    size_t given = strlen(name);
    if (given >= sizeof path)
        return strerror(ENAMETOOLONG);
    memcpy(path, name, given + 1);
    char *at = path;
    if ((*dir = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0)
        return strerror(errno);
    for (;;) {
        if (*at == '/') {
            (void)close(*dir);
            if ((*dir = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0)
                return strerror(errno);
            while (*at == '/')
                ++at;
        }
        size_t len = 0;
        while (at[len] && at[len] != '/')
            ++len;
        if (len > NAME_MAX)
            return strerror(ENAMETOOLONG);
        memcpy(counter, len ? at : ".", len ? len : 1);
        counter[len ? len : 1] = '\0';
        for (at += len; *at == '/';)
            ++at;
        int fd = openat(*dir, counter, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 || stat_fd(fd, st) != 0)
            return strerror(errno);
        if (S_ISLNK(st->stx_mode)) {
            if (links == sizeof owners / sizeof *owners)
                return strerror(ELOOP);
            owners[links++] = st->stx_uid;
            ssize_t n = readlinkat(fd, "", target, sizeof target);
            (void)close(fd);
            size_t rest = strlen(at);
            if (n < 0)
                return strerror(errno);
            if ((size_t)n + 1 + rest >= sizeof path)
                return strerror(ENAMETOOLONG);
            memmove(path + n + 1, at, rest + 1);
            memcpy(path, target, (size_t)n);
            path[n] = rest ? '/' : '\0';
            at = path;
            continue;
        }
        if (!*at) {
            (void)close(fd);
            break;
        }
        (void)close(*dir);
        *dir = fd;
    }
    uid_t me = geteuid();
    for (int i = 0; i < links; ++i)
        if (owners[i] != me && owners[i] != 0 && owners[i] != st->stx_uid)
            return "link owned by another user, not followed";
    return nullptr;
}

// Append-only and immutable files and directories refuse a rename even
// to root.
static const char *fixed_by(const struct statx &st)
{
    if (st.stx_attributes & STATX_ATTR_IMMUTABLE)
        return "immutable";
    if (st.stx_attributes & STATX_ATTR_APPEND)
        return "append-only";
    return nullptr;
}

// What makes a counter one that can never be replaced, in itself or in
// its directory, checked on the name before anything is made and again on
// the file opened under the lock, in case the name was given to another
// file in between.
static int check_counter(const struct statx &st)
{
    char reason[128];
    if (!S_ISREG(st.stx_mode))
        return fail(exit_no_counter, "not a regular file");
    if (st.stx_nlink > 1) {
        (void)snprintf(reason, sizeof reason,
                       "has %u hard links; use one file, or a symbolic link, for a shared counter",
                       st.stx_nlink);
        return fail(exit_cannot_replace, reason);
    }
    if (const char *fixed = fixed_by(st)) {
        (void)snprintf(reason, sizeof reason, "is %s, so it cannot be replaced", fixed);
        return fail(exit_cannot_replace, reason);
    }
    uid_t me = geteuid();
    if ((dir_st.stx_mode & S_ISVTX) && me != 0 && st.stx_uid != me && dir_st.stx_uid != me)
        return fail(exit_cannot_replace,
                    "belongs to another user in a sticky directory, so it cannot be replaced");
    if (const char *fixed = fixed_by(dir_st)) {
        (void)snprintf(reason, sizeof reason, "its directory is %s, so it cannot be replaced",
                       fixed);
        return fail(exit_cannot_replace, reason);
    }
    return exit_ok;
}

int find_counter(const char *name, const char **counter_name_in_dir)
{
    int dir = -1;
    const char *unreachable = walk(name, &dir, &counter_st);
    int status = unreachable ? fail(exit_no_counter, unreachable) : exit_ok;
    if (!status && faccessat(dir, counter, R_OK, AT_EACCESS) != 0)
        status = fail(exit_no_counter, strerror(errno));
    // A directory that cannot be read cannot be synced, so a rename in it
    // could never be made durable.
    if (!status && ((dir_fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0 ||
                    stat_fd(dir_fd, &dir_st) != 0))
        status = fail(exit_cannot_replace, "cannot open its directory to sync it", errno);
    if (!status)
        status = check_counter(counter_st);
    if (!status && faccessat(dir_fd, counter, W_OK, AT_EACCESS) != 0)
        status = fail(exit_cannot_replace, strerror(errno));
    if (!status && faccessat(dir_fd, ".", W_OK | X_OK, AT_EACCESS) != 0)
        status = fail(exit_cannot_replace, "cannot make a file in its directory", errno);
    if (dir >= 0)
        (void)close(dir);
    *counter_name_in_dir = counter;
    return status;
}

// The owner may only be kept where the process may set it; the group
// alone is still worth keeping for a counter shared by a group. Only what
// differs is set, so that a file system that stores no owners or modes
// (FAT), and shows every file alike, is no reason to refuse.
static int carry_owner_and_mode(int fd, mode_t mode)
{
    struct statx now;
    if (stat_fd(fd, &now) != 0)
        return -1;
    if ((now.stx_uid != counter_st.stx_uid || now.stx_gid != counter_st.stx_gid) &&
        fchown(fd, counter_st.stx_uid, counter_st.stx_gid) != 0)
        (void)fchown(fd, (uid_t)-1, counter_st.stx_gid);
    if ((now.stx_mode & 07777) != mode && fchmod(fd, mode) != 0)
        return -1;
    return 0;
}

static struct flock first_byte(short type)
{
    struct flock range = {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_len = 1;
    return range;
}

// Opens name, or creates it with the permissions and group of the counter,
// so that every user who may advance the counter may also lock it.
static int open_lock_file(const char *name)
{
    const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(dir_fd, name, flags);
    if (fd < 0 && errno == ENOENT) {
        fd = openat(dir_fd, name, flags | O_CREAT | O_EXCL, 0600);
        if (fd >= 0 && carry_owner_and_mode(fd, counter_st.stx_mode & 0777) != 0) {
            int error = errno;
            (void)close(fd);
            (void)unlinkat(dir_fd, name, 0);
            errno = error;
            fd = -1;
        }
    }
    return fd;
}

// The lock file stays for good, so that every run locks the same file.
// Should someone delete it while a run waits, the lock held is on a file
// that no later run can find: the run then starts again on the new one,
// so that two runs never hold locks on two different files.
int lock_counter(const char *name)
{
    char reason[NAME_MAX + 64];
    for (int tries = 0; tries < 100; ++tries) {
        int fd = open_lock_file(name);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0) {
            bool link = errno == ELOOP;
            (void)snprintf(reason, sizeof reason, link ? "%s is a link, not followed" : "%s", name);
            return fail(exit_cannot_replace, reason, link ? 0 : errno);
        }
        struct flock range = first_byte(F_WRLCK);
        if (fcntl(fd, wait_for_lock, &range) != 0) {
            int error = errno;
            (void)close(fd);
            (void)snprintf(reason, sizeof reason, "cannot lock %s", name);
            return fail(exit_os_error, reason, error);
        }
        if (is_named(fd, name)) {
            lock_fd = fd;
            lock_name = name;
            return exit_ok;
        }
        (void)close(fd);
    }
    (void)snprintf(reason, sizeof reason, "%s keeps being replaced; not locked", name);
    return fail(exit_os_error, reason);
}

int unlock_counter()
{
    struct flock range = first_byte(F_UNLCK);
    bool unlocked = fcntl(lock_fd, set_lock, &range) == 0;
    return close(lock_fd) == 0 && unlocked ? exit_ok : exit_write_failed;
}

// Opened only now that it is known to be a regular file, and without
// O_NONBLOCK, so that a lease another process holds on it is waited for.
int open_counter(FILE **f)
{
    int fd = openat(dir_fd, counter, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || stat_fd(fd, &counter_st) != 0)
        return fail(exit_no_counter, strerror(errno));
    if (int status = check_counter(counter_st)) {
        (void)close(fd);
        return status;
    }
    if (!(*f = fdopen(fd, "rb"))) {
        (void)close(fd);
        return fail(exit_os_error, strerror(errno));
    }
    return exit_ok;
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

// Every extended attribute, the access control list among them, so that
// nobody gains or loses access through the replacement. One that cannot
// be kept refuses the run rather than change who may do what.
static int carry_attributes(int to, int from)
{
    static char names[XATTR_LIST_MAX], value[XATTR_SIZE_MAX];
    ssize_t listed = flistxattr(from, names, sizeof names);
    if (listed < 0)
        return errno == ENOTSUP ? exit_ok
                                : fail(exit_cannot_replace, "cannot list its attributes", errno);
    for (const char *name = names; name < names + listed; name += strlen(name) + 1) {
        ssize_t size = fgetxattr(from, name, value, sizeof value);
        if (size < 0 || fsetxattr(to, name, value, (size_t)size, 0) != 0) {
            char reason[XATTR_NAME_MAX + 64];
            (void)snprintf(reason, sizeof reason, "cannot keep its attribute %s", name);
            return fail(exit_cannot_replace, reason, errno);
        }
    }
    return exit_ok;
}

int create_file(const char *name, FILE *like, FILE **f)
{
    int fd = openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno == EEXIST ? name_taken : fail(exit_cannot_replace, strerror(errno));
    int status = carry_owner_and_mode(fd, counter_st.stx_mode & 07777) == 0
                     ? exit_ok
                     : fail(exit_cannot_replace, "cannot keep its permissions", errno);
    if (!status) {
        carry_flags(fd, fileno(like));
        status = carry_attributes(fd, fileno(like));
    }
    if (!status && !(*f = fdopen(fd, "wb")))
        status = fail(exit_os_error, strerror(errno));
    if (status) {
        (void)close(fd);
        (void)unlinkat(dir_fd, name, 0);
    }
    return status;
}

int sync_file(FILE *f)
{
    if (fflush(f) != 0)
        return -1;
    return fsync(fileno(f));
}

// A run whose lock file was deleted while it held it may no longer be
// alone, and one whose counter was replaced all the same, as when a file
// server dropped its lock, must not overwrite what another run wrote. A
// rename refused for a reason that will not pass is reported as such.
int replace_counter(FILE *read, const char *temp)
{
    int status = exit_ok;
    if (!is_named(lock_fd, lock_name))
        status = lock_lost;
    else if (!is_named(fileno(read), counter))
        status = exit_write_failed;
    else if (renameat(dir_fd, temp, dir_fd, counter) != 0)
        status = errno == EPERM || errno == EBUSY || errno == EXDEV
                     ? fail(exit_cannot_replace, "cannot be replaced", errno)
                     : exit_write_failed;
    (void)fclose(read);
    return status;
}

int remove_file(const char *name)
{
    return unlinkat(dir_fd, name, 0);
}

int sync_dir()
{
    return fsync(dir_fd);
}

// SIGXFSZ is ignored outright, so that a file-size limit fails the write,
// which the run reports and cleans up after, instead of killing it.
void hold_signals(bool hold)
{
    static sigset_t before;
    if (!hold) {
        (void)sigprocmask(SIG_SETMASK, &before, nullptr);
        return;
    }
    (void)signal(SIGXFSZ, SIG_IGN);
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGINT);
    sigaddset(&termination, SIGTERM);
    sigaddset(&termination, SIGHUP);
    (void)sigprocmask(SIG_BLOCK, &termination, &before);
}
