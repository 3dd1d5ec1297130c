// POSIX side: the lock file, steps 3 and 7: opened or made, checked,
// locked, its record read and written, and given up again.
#include "posix_lock_file.h"
#include "messages.h"
#include "platform.h"
#include "posix_base.h"
#include "posix_files.h"
#include "posix_locks.h"
#include "posix_names.h"
#include "posix_trust.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

static const beside_names *files; // as lock_lock_file was given them
static int lock_fd = -1;
static struct statx lock_st; // as opened (on SMB as the server has it), or as made
static bool made_lock_file;  // by this run, which removes it again if refused

// Whether the file server made st's file as the user it makes this run's
// files as, where that is another user: an NFS server that squashes root,
// or every user, to an anonymous one makes the lock file of a run as that
// user, and the same runs must trust it again. Asked once, of a file made
// and removed again at once, and only where a lock file is not trusted
// otherwise.
static bool made_as_this_run(const struct statx &st)
{
    static long made_as = -1;
    if (!on_nfs() || st.stx_nlink > 1)
        return false;
    static uintptr_t draws;
    char probe[name_room];
    for (int tries = 0; made_as < 0 && tries < most_tries; ++tries) {
        draw_temp_name(*files, probe, &draws);
        int fd =
            openat(found.dir_fd, probe, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd < 0 && errno == EEXIST)
            continue;
        struct statx made;
        if (fd >= 0 && stat_fd(fd, &made) == 0)
            made_as = made.stx_uid;
        if (fd >= 0) {
            (void)close(fd);
            (void)unlinkat(found.dir_fd, probe, 0);
        }
        break;
    }
    return made_as >= 0 && (uid_t)made_as != found.euid && (uid_t)made_as == st.stx_uid;
}

// The lock file must be one that a run made: a regular file, empty or of
// one record, of one link and a trusted owner. Asked of the name before it
// is opened, so that nobody's FIFO, device or lease stands in the way, and
// again of the file opened.
static int check_lock_file(const struct statx &st, const char *name)
{
    if (!S_ISREG(st.stx_mode))
        return refuse_beside(name, "is not a regular file");
    if (const char *why = distrusted(st); why && !made_as_this_run(st))
        return refuse_beside(name, why);
    if (!lock_file_size_fits(st.stx_size))
        return refuse_beside(name, says::not_a_record);
    return exit_ok;
}

// A new lock file is made for its owner alone, and only then given the
// counter's owner, its access control list cut to its writers (or none),
// and bits, so that no entry inherited from a default list of the
// directory ever lets another user open it: the list's mask is the group
// bits, none. The owner keeps access, so that the runner's other runs may
// open it meanwhile, as they may once it is done.
static int create_lock_file(const char *name, int flags)
{
    int fd = when_free([=] { return openat(found.dir_fd, name, flags | O_CREAT | O_EXCL, 0600); });
    if (fd < 0)
        return -1;
    int counter_fd =
        openat(found.dir_fd, found.name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    // The list read here is of a counter this run has yet to open.
    forget_counter_attributes();
    bool made = carry_owner(fd, lock_mode(), &lock_st) == 0 &&
                carry_lock_access(fd, counter_fd, &lock_st) == 0 &&
                carry_mode(fd, lock_mode(), false, lock_st) == 0;
    forget_counter_attributes();
    if (counter_fd >= 0)
        close_keeping_errno(counter_fd);
    if (!made) {
        close_keeping_errno(fd);
        remove_keeping_errno(name);
        return -1;
    }
    made_lock_file = true;
    return fd;
}

// Opens an existing lock file. One that another run has only just made is
// refused until that run has given it the bits of the counter's writers:
// asked again for a second.
static int open_made_lock_file(const char *name, int flags)
{
    long first_refused_ms = -1;
    for (;;) {
        int fd = when_free([=] { return openat(found.dir_fd, name, flags | O_NONBLOCK); });
        if (fd >= 0 || errno != EACCES)
            return fd;
        errno = EAGAIN; // what busy_again waits out
        if (!busy_again(first_refused_ms, 1000)) {
            errno = EACCES;
            return -1;
        }
    }
}

// Opens the lock file, or makes it. Returns the descriptor, or -1 with
// errno set or, where it has been refused with a message, errno 0.
static int open_lock_file(const char *name)
{
    const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
    // On a share asked of the server: a lock file removed there would
    // otherwise still be found in the client's cache, and every try to
    // open it fail, for as long as the cache holds.
    struct statx st;
    made_lock_file = false;
    if (statx(found.dir_fd, name, AT_SYMLINK_NOFOLLOW | fresh(), STATX_BASIC_STATS, &st) != 0)
        return errno == ENOENT ? create_lock_file(name, flags) : -1;
    if (S_ISLNK(st.stx_mode)) {
        errno = ELOOP;
        return -1;
    }
    if (check_lock_file(st, name) != exit_ok) {
        errno = 0;
        return -1;
    }
    int fd = open_made_lock_file(name, flags);
    if (fd < 0 && errno == ENOENT)
        errno = EEXIST; // gone meanwhile: looked at again
    if (fd < 0)
        return -1;
    // A handle that the SMB client kept of a file the name no longer has
    // is stale: the name is looked at again.
    int error = stat_held(fd, &st) != 0          ? (errno == ESTALE ? EEXIST : errno)
                : st.stx_nlink == 0              ? EEXIST // removed meanwhile: looked at again
                : check_lock_file(st, name) != 0 ? 0
                                                 : -1;
    if (error >= 0) {
        (void)close(fd);
        errno = error;
        return -1;
    }
    lock_st = st;
    return fd;
}

// A run's record reaches an NFS server at the close, after the unlock.
// Where the client lost the run's lock meanwhile (the link to the server
// down longer than the lease, and another station took the lock), the
// write fails, and the client keeps its error for the lock file until a
// sync asks for it: every later close of the file would report it again,
// and each later run would end 255 after putting its address in place,
// although its own lock and record were sound. So right after the lock is
// taken the lock file is synced, which has nothing of this run's to write
// yet and only takes that error, once.
static const char lost_on_nfs[] = "as where this station's NFS client lost its lock on it (the "
                                  "link to the server down longer than the lease)";

static void take_write_error(int fd)
{
    if (!on_nfs() || fsync(fd) == 0 || errno != EIO)
        return;
    char reason[name_room + 256];
    (void)snprintf(reason, sizeof reason,
                   "%s: an earlier run's record did not reach the server, %s; this run "
                   "holds a lock of its own and goes on",
                   files->lock, lost_on_nfs);
    warn(reason, EIO);
}

// The lock file stays for good, so that every run locks the same file.
// Should someone delete it while a run waits, the lock held is on a file
// that no later run can find: the run then starts again on the new one,
// so that two runs never hold locks on two different files. A lock granted
// while an SMB client reconnected is asked for again, in the same way.
int lock_lock_file(const beside_names &names)
{
    char reason[name_room + 320];
    files = &names;
    const char *name = names.lock;
    for (int tries = 0; tries < most_tries; ++tries) {
        if (int status = note_reconnects())
            return status;
        int fd = open_lock_file(name);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0 && errno == 0)
            return exit_cannot_replace;
        if (fd < 0 && errno == ELOOP)
            return refuse_beside(name, says::is_a_link);
        if (fd < 0 && errno == EACCES) {
            (void)snprintf(reason, sizeof reason,
                           "%s may not be opened by this user; a run of root or of its owner "
                           "gives it to the counter's writers, or remove it while no run is "
                           "going on",
                           name);
            return fail(exit_cannot_replace, reason);
        }
        if (fd < 0 && errno == EBUSY && found.on_smb) {
            (void)snprintf(reason, sizeof reason,
                           "%s is refused by the SMB server as in use: samba with kernel share "
                           "modes = yes refuses every file so where its file system module "
                           "takes no share modes; turn that setting off for the share, or end "
                           "the program that holds the file open",
                           name);
            return fail(exit_cannot_replace, reason, EBUSY);
        }
        if (fd < 0) {
            (void)snprintf(reason, sizeof reason, "%s", name);
            return fail(exit_cannot_replace, reason, errno);
        }
        lock_fd = fd;
        int status = take_lock(fd, lock_file_byte, name);
        if (status == start_again) {
            (void)close(fd);
            continue;
        }
        if (status) {
            roll_back();
            return status;
        }
        look_again();
        if (lock_file_named() && !reconnected()) {
            take_write_error(fd);
            return exit_ok;
        }
        (void)close(fd);
    }
    (void)snprintf(reason, sizeof reason, "%s %s", name, says::keeps_being_replaced);
    return fail(exit_os_error, reason);
}

// On a local disk the close ends the lock. On a share the lock is let go
// first, as the server is told; an NFS client writes the record at the
// close, and fails it there where it lost the lock while the run held it.
int unlock_lock_file()
{
    int unlocked = found.on_share ? unlock_byte(lock_fd, lock_file_byte) : 0;
    int closed = close(lock_fd);
    if (closed == 0 && unlocked == 0)
        return exit_ok;
    if (closed == 0 || errno != EIO || !on_nfs())
        return exit_write_failed;
    char reason[name_room + 256];
    (void)snprintf(reason, sizeof reason,
                   "%s: this run's record did not reach the server, %s; the address put "
                   "in place is skipped, not handed out, and the next run goes on",
                   files->lock, lost_on_nfs);
    return fail(exit_write_failed, reason, EIO);
}

// A share's client fails a read of the lock file with EIO where it lost
// the lock on it.
int read_lock_record(unsigned char *to, size_t size, size_t *n)
{
    ssize_t got = pread(lock_fd, to, size, 0);
    *n = got > 0 ? (size_t)got : 0;
    if (got >= 0)
        return exit_ok;
    char reason[256 + name_room];
    if (errno != EIO)
        return fail(exit_os_error, files->lock, errno);
    (void)snprintf(reason, sizeof reason,
                   "%s cannot be read, as where a share's client lost its lock on it (the "
                   "link to the file server down longer than the lease): no address was "
                   "read; run again, and should it fail so again on a share, mount the "
                   "share anew on this station",
                   files->lock);
    return fail(exit_os_error, reason, EIO);
}

void write_lock_record(const unsigned char (&record)[lock_record_size])
{
    (void)pwrite(lock_fd, record, sizeof record, 0);
}

// The lock file's time is looked at under the lock, after the record that
// the run before wrote; on a share it is asked of the server: the client
// may still hold the one of before another station's record.
long long counter_written_before_record_ns()
{
    struct statx recorded;
    if (statx(lock_fd, "", AT_EMPTY_PATH | fresh(), STATX_MTIME, &recorded) != 0)
        return -1;
    auto ns = [](const statx_timestamp &t) {
        return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
    };
    return ns(recorded.stx_mtime) - ns(found.counter_st.stx_mtime);
}

// The lock file is removed only while it is still the one this run made.
void roll_back()
{
    look_again();
    if (made_lock_file && lock_file_named())
        (void)unlinkat(found.dir_fd, files->lock, 0);
    (void)close(lock_fd);
}

// A lock file made when the counter had other writers (an older version
// made them wider, too), or that still lets in a user whom the counter's
// access control list no longer names, is given the counter's writers by
// a run that may: of root or of its owner. Anyone it let in could steer
// the counter with its record. A new one has them already. A counter that
// nobody may write, which only root advances, tells nothing of who its
// writers will be once it is opened again: the lock file stays theirs.
void match_lock_file(int counter_fd)
{
    uid_t me = found.euid;
    if (made_lock_file || (me != lock_st.stx_uid && me != 0) ||
        !(found.counter_st.stx_mode & (S_IWUSR | S_IWGRP | S_IWOTH)))
        return;
    if (lock_st.stx_gid != found.counter_st.stx_gid)
        (void)fchown(lock_fd, (uid_t)-1, found.counter_st.stx_gid);
    if ((lock_st.stx_mode & 07777) != lock_mode())
        (void)fchmod(lock_fd, lock_mode());
    (void)carry_lock_access(lock_fd, counter_fd, nullptr);
}

bool lock_file_named()
{
    return is_named(lock_fd, lock_st, files->lock);
}

// An SMB server refuses a second lock on the same handle whatever became
// of the first, so there the client's count of reconnects tells instead.
bool lock_still_held()
{
    return found.on_smb ? !reconnected() : lock_granted_again(lock_fd, lock_file_byte);
}
