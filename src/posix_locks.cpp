// POSIX side: the lock file, the counter's lock, and the waits for them.
// With them, strangers' read locks, and the SMB client's reconnects, which
// tell a run that the file server may have dropped its lock.
#include "posix_locks.h"
#include "macinc.h"
#include "platform.h"
#include "posix.h"
#include "posix_files.h"
#include "posix_names.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

static int lock_fd = -1;
static struct statx lock_st; // as opened (on SMB as the server has it), or as made
static const char *lock_name;
static bool made_lock_file; // by this run, which removes it again if refused

// Whether the counter itself is locked, and held, until it is replaced: on
// a local disk, unless another program holds a read lock on it. Where it
// is not, the run goes by the lock file alone, as on a share.
static bool counter_locked;

// Locks that belong to the open file rather than to the process, where the
// system has them; either kind is passed on by NFS and SMB.
#ifdef F_OFD_SETLKW
enum { wait_for_lock = F_OFD_SETLKW, set_lock = F_OFD_SETLK, get_lock = F_OFD_GETLK };
#else
enum { wait_for_lock = F_SETLKW, set_lock = F_SETLK, get_lock = F_GETLK };
#endif

// The lock file is locked at its first byte, as Windows stations lock it.
// The counter is locked far past its content, so that a reader that locks
// what it reads is never in the way.
static const off_t lock_file_byte = 0, counter_byte = 0x7FFFFFFF;

static struct flock byte_at(off_t at, short type)
{
    struct flock range = {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = at;
    range.l_len = 1;
    return range;
}

// Wakes a waiting lock call with EINTR, so that the wait can look again
// at who holds the lock.
static void wake_in(unsigned seconds)
{
    struct sigaction wake = {};
    wake.sa_handler = [](int) {
    };
    (void)sigaction(SIGALRM, &wake, nullptr);
    (void)alarm(seconds);
}

// The sum of the counts in the line "N session N share reconnects" of the
// SMB client's statistics.
long smb_reconnects()
{
    char line[4096];
    if (!find_line("/proc/fs/cifs/Stats", line, sizeof line,
                   [](const char *read) { return strstr(read, " share reconnects") != nullptr; }))
        return -1;
    long count = 0, number = 0;
    for (const char *c = line; *c; ++c) {
        bool digit = *c >= '0' && *c <= '9';
        count += digit ? 0 : number;
        number = digit ? number * 10 + (*c - '0') : 0;
    }
    return count;
}

// An SMB client that lost its connection (the server restarted, the link
// went down) connects again, opens its files again and asks the server for
// their locks again; a lock that another station took meanwhile is lost
// without a word to the process. So a run on SMB notes the client's count
// of reconnects before it asks for the lock, and looks again before and
// after the rename: a count that moved means the lock may have been lost.
static long reconnects_at_lock;

bool reconnected()
{
    int error = errno;
    bool moved = found.on_smb && smb_reconnects() != reconnects_at_lock;
    errno = error;
    return moved;
}

// What take_lock returns where only other programs' read locks stand in
// its way and it was told to give way to them.
enum { read_locked = -3 };

static bool write_locked_by_another(int fd, off_t at)
{
    struct flock holder = byte_at(at, F_RDLCK);
    return fcntl(fd, get_lock, &holder) != 0 || holder.l_type != F_UNLCK;
}

// Takes a write lock on the byte at at. Another run's write lock is waited
// for. A read lock only another program takes, as a reader of the file may:
// with give_way the run then goes on without this lock (read_locked), else
// it is waited for five seconds at most, so that no reader can stall every
// station. On a share the wait is left to the client, which a signal would
// only disturb there; an SMB client that is reconnecting answers the wait
// with EAGAIN, and is asked again. A lock refused while an SMB client
// reconnected gives lock_lost, to be asked for again on the lock file
// opened anew.
static int take_lock(int fd, off_t at, const char *what, bool give_way)
{
    char reason[NAME_MAX + 64];
    long read_locked_ms = 0;
    for (;;) {
        struct flock range = byte_at(at, F_WRLCK);
        if (fcntl(fd, set_lock, &range) == 0)
            return exit_ok;
        if (errno != EAGAIN && errno != EACCES)
            break;
        struct flock holder = byte_at(at, F_WRLCK);
        if (fcntl(fd, get_lock, &holder) != 0)
            break;
        if (holder.l_type == F_RDLCK && give_way && !write_locked_by_another(fd, at))
            return read_locked;
        if (holder.l_type == F_RDLCK && !give_way) {
            if (read_locked_ms >= 5000) {
                (void)snprintf(reason, sizeof reason,
                               "another program holds a read lock on %s; not locked", what);
                return fail(exit_os_error, reason);
            }
            pause_ms(10);
            read_locked_ms += 10;
            continue;
        }
        if (holder.l_type == F_UNLCK)
            continue;
        if (!found.on_share)
            wake_in(1);
        int waited = when_free([&] { return fcntl(fd, wait_for_lock, &range); }), error = errno;
        if (!found.on_share)
            (void)alarm(0);
        if (waited == 0)
            return exit_ok;
        if (error != EINTR) {
            errno = error;
            break;
        }
    }
    if (reconnected())
        return lock_lost;
    (void)snprintf(reason, sizeof reason, "cannot lock %s", what);
    return fail(exit_os_error, reason, errno);
}

// Whether the file server made st's file as the user it makes this run's
// files as, where that is another user: an NFS server that squashes root,
// or every user, to an anonymous one makes the lock file of a run as that
// user, and the same runs must trust it again. Asked once, of a file made
// and removed again at once, and only where a lock file is not trusted
// otherwise.
static bool made_as_this_run(const struct statx &st)
{
    static long made_as = -1;
    if (!found.on_share || found.on_smb || st.stx_nlink > 1)
        return false;
    for (int tries = 0; made_as < 0 && tries < 100; ++tries) {
        const char *probe = new_temp_name();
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
    return made_as >= 0 && (uid_t)made_as != geteuid() && (uid_t)made_as == st.stx_uid;
}

// The lock file must be one that a run made: a regular file, empty or of
// one record, of one link and a trusted owner. Asked of the name before it
// is opened, so that nobody's FIFO, device or lease stands in the way, and
// again of the file opened.
static int check_lock_file(const struct statx &st, const char *name)
{
    if (!S_ISREG(st.stx_mode))
        return refuse_lock_file(name, "is not a regular file");
    if (const char *why = distrusted(st); why && !made_as_this_run(st))
        return refuse_lock_file(name, why);
    if (st.stx_size != 0 && st.stx_size != lock_record_size)
        return refuse_lock_file(name, not_a_lock_record);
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
    bool made = carry_owner(fd, lock_mode()) == 0 && carry_lock_access(fd, counter_fd) == 0 &&
                carry_mode(fd, lock_mode(), false) == 0;
    int error = errno;
    if (counter_fd >= 0)
        (void)close(counter_fd);
    if (!made) {
        (void)close(fd);
        (void)unlinkat(found.dir_fd, name, 0);
        errno = error;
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
    const int fresh = found.on_share ? AT_STATX_FORCE_SYNC : 0;
    struct statx st;
    made_lock_file = false;
    if (statx(found.dir_fd, name, AT_SYMLINK_NOFOLLOW | fresh, STATX_BASIC_STATS, &st) != 0) {
        if (errno != ENOENT)
            return -1;
        int fd = create_lock_file(name, flags);
        if (fd >= 0 && found.on_smb && stat_fd(fd, &lock_st) != 0) {
            int error = errno;
            (void)close(fd);
            (void)unlinkat(found.dir_fd, name, 0);
            errno = error;
            return -1;
        }
        return fd;
    }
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

static bool on_nfs()
{
    return found.on_share && !found.on_smb;
}

static void take_write_error(int fd)
{
    if (!on_nfs() || fsync(fd) == 0 || errno != EIO)
        return;
    char reason[NAME_MAX + 256];
    (void)snprintf(reason, sizeof reason,
                   "%s: an earlier run's record did not reach the server, %s; this run "
                   "holds a lock of its own and goes on",
                   lock_name, lost_on_nfs);
    (void)fail(exit_ok, reason, EIO);
}

// The lock file stays for good, so that every run locks the same file.
// Should someone delete it while a run waits, the lock held is on a file
// that no later run can find: the run then starts again on the new one,
// so that two runs never hold locks on two different files. A lock granted
// while an SMB client reconnected is asked for again, in the same way.
int lock_counter(const char *name)
{
    char reason[NAME_MAX + 160];
    lock_name = name;
    for (int tries = 0; tries < 100; ++tries) {
        if (found.on_smb && (reconnects_at_lock = smb_reconnects()) < 0)
            return fail(exit_os_error, "/proc/fs/cifs/Stats cannot be read, so a lock that the SMB "
                                       "client lost while it reconnected would go unnoticed");
        int fd = open_lock_file(name);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0 && errno == 0)
            return exit_cannot_replace;
        if (fd < 0 && errno == ELOOP)
            return refuse_lock_file(name, "is a link, not followed");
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
        int status = take_lock(fd, lock_file_byte, name, false);
        if (status == lock_lost) {
            (void)close(fd);
            continue;
        }
        if (status) {
            give_up_lock();
            return status;
        }
        look_again();
        if (lock_file_named() && !reconnected()) {
            take_write_error(fd);
            return exit_ok;
        }
        (void)close(fd);
    }
    (void)snprintf(reason, sizeof reason, "%s keeps being replaced; not locked", name);
    return fail(exit_os_error, reason);
}

// An NFS client writes the record at the close, and fails it there where
// it lost the lock while the run held it.
int unlock_counter()
{
    struct flock range = byte_at(lock_file_byte, F_UNLCK);
    int unlocked = when_free([&] { return fcntl(lock_fd, set_lock, &range); });
    int closed = close(lock_fd);
    if (closed == 0 && unlocked == 0)
        return exit_ok;
    if (closed == 0 || errno != EIO || !on_nfs())
        return exit_write_failed;
    char reason[NAME_MAX + 256];
    (void)snprintf(reason, sizeof reason,
                   "%s: this run's record did not reach the server, %s; the address put "
                   "in place is skipped, not handed out, and the next run goes on",
                   lock_name, lost_on_nfs);
    return fail(exit_write_failed, reason, EIO);
}

long read_lock_file(unsigned char *to, size_t n)
{
    return pread(lock_fd, to, n, 0);
}

int write_lock_file(const unsigned char *from, size_t n)
{
    return pwrite(lock_fd, from, n, 0) == (ssize_t)n ? 0 : -1;
}

// The lock file's time is looked at under the lock, after the record that
// the run before wrote; on a share it is asked of the server: the client
// may still hold the one of before another station's record.
long long counter_written_before_lock_file_ns()
{
    struct statx recorded;
    const int fresh = found.on_share ? AT_STATX_FORCE_SYNC : 0;
    if (statx(lock_fd, "", AT_EMPTY_PATH | fresh, STATX_MTIME, &recorded) != 0)
        return -1;
    auto ns = [](const statx_timestamp &t) {
        return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
    };
    return ns(recorded.stx_mtime) - ns(found.counter_st.stx_mtime);
}

// The lock file is removed only while it is still the one this run made.
void give_up_lock()
{
    look_again();
    if (made_lock_file && lock_file_named())
        (void)unlinkat(found.dir_fd, lock_name, 0);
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
    uid_t me = geteuid();
    if (made_lock_file || (me != lock_st.stx_uid && me != 0) ||
        !(found.counter_st.stx_mode & (S_IWUSR | S_IWGRP | S_IWOTH)))
        return;
    if (lock_st.stx_gid != found.counter_st.stx_gid)
        (void)fchown(lock_fd, (uid_t)-1, found.counter_st.stx_gid);
    if ((lock_st.stx_mode & 07777) != lock_mode())
        (void)fchmod(lock_fd, lock_mode());
    (void)carry_lock_access(lock_fd, counter_fd);
}

int lock_counter_file(int fd)
{
    counter_locked = !found.on_share;
    int status = counter_locked ? take_lock(fd, counter_byte, found.name, true) : exit_ok;
    if (status == read_locked) {
        counter_locked = false;
        status = exit_ok;
    }
    return status;
}

bool counter_is_locked()
{
    return counter_locked;
}

// On SMB the server told which file the handle holds when it was opened,
// and a handle stays that file's: the listing alone then tells whether the
// name still is it, with no further look through the handle.
bool lock_file_named()
{
    return found.on_smb ? names(lock_name, lock_st) : is_named(lock_fd, lock_name);
}

// An SMB server refuses a second lock on the same handle whatever became
// of the first, so there the client's count of reconnects tells instead.
bool lock_still_held()
{
    struct flock range = byte_at(lock_file_byte, F_WRLCK);
    return found.on_smb ? !reconnected() : fcntl(lock_fd, set_lock, &range) == 0;
}
