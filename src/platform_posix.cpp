// POSIX side of the platform calls, for Linux: the counter's directory held
// open and every later name looked up in it with the *at calls, a lock file
// and the counter locked with fcntl, fsync and renameat. NFS and SMB shares
// differ in what may be held open across the rename; see address_file.cpp.
#include "macinc.h"
#include "platform.h"
#include "posix.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

int dir_fd = -1;
struct statx counter_st, dir_st;
char counter[NAME_MAX + 1];
bool on_share, on_smb;
static int lock_fd = -1;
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

// The end of the block is read only up to this size: an address with room
// for blanks, a mark and line ends, and no scan of a large file under the
// lock.
static const off_t largest_beside = 256;

int stat_fd(int fd, struct statx *st)
{
    return statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, st);
}

static bool same_file(const struct statx &a, const struct statx &b)
{
    return a.stx_ino == b.stx_ino && a.stx_dev_major == b.stx_dev_major &&
           a.stx_dev_minor == b.stx_dev_minor;
}

// Calls each(entry) for every entry of the directory open as fd, read
// straight from the descriptor, with no stream to allocate.
template <typename Each> static void list_directory(int fd, Each each)
{
    alignas(struct dirent64) char entries[4096];
    for (ssize_t n; (n = getdents64(fd, entries, sizeof entries)) > 0;)
        for (ssize_t at = 0; at < n;) {
            const auto *entry = reinterpret_cast<const struct dirent64 *>(entries + at);
            each(*entry);
            at += entry->d_reclen;
        }
}

// Whether the directory's listing shows name as the file held. The
// directory is opened anew for it: a client may answer a listing read
// again through one descriptor from what it was given the first time.
static bool listed_as(const char *name, const struct statx &held)
{
    int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool listed = false;
    list_directory(fd, [&](const struct dirent64 &entry) {
        listed = listed || (strcmp(entry.d_name, name) == 0 && entry.d_ino == held.stx_ino);
    });
    if (fd >= 0)
        (void)close(fd);
    return listed;
}

// Whether name in the counter's directory is, right now, the file held.
// Looked up by name, which the system retries where a share's handle went
// stale, and on a share asked of the server, not of the client's cache.
// An SMB client answers a query by name through any handle it holds open
// on that name, this run's own among them, so that a file removed or
// renamed on the server or from another station still seems named: there
// the directory's listing, which the server answers, tells.
static bool names(const char *name, const struct statx &held)
{
    struct statx named;
    int fresh = on_share ? AT_STATX_FORCE_SYNC : 0;
    return statx(dir_fd, name, AT_SYMLINK_NOFOLLOW | fresh, STATX_INO, &named) == 0 &&
           same_file(held, named) && (!on_smb || listed_as(name, held));
}

static bool is_named(int fd, const char *name)
{
    struct statx held;
    return stat_fd(fd, &held) == 0 && names(name, held);
}

void pause_ms(long ms)
{
    struct timespec t = {ms / 1000, ms % 1000 * 1000000};
    (void)nanosleep(&t, nullptr);
}

// Counted in time rather than in pauses, since a call that a soft SMB mount
// fails with EHOSTDOWN has waited 10 s in the client first.
bool busy_again(long &first_failed_ms, long limit_ms)
{
    if (errno != EAGAIN && errno != EHOSTDOWN)
        return false;
    struct timespec now;
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    long now_ms = now.tv_sec * 1000 + now.tv_nsec / 1000000;
    if (first_failed_ms < 0)
        first_failed_ms = now_ms;
    long waited_ms = now_ms - first_failed_ms;
    if (waited_ms >= limit_ms)
        return false;
    pause_ms(waited_ms < 100 ? waited_ms + 1 : 100);
    return true;
}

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

// An SMB client that lost its connection (the server restarted, the link
// went down) connects again, opens its files again and asks the server for
// their locks again; a lock that another station took meanwhile is lost
// without a word to the process. So a run on SMB notes the client's count
// of reconnects before it asks for the lock, and looks again before and
// after the rename: a count that moved means the lock may have been lost.
static long reconnects_at_lock;

// Leaves errno as it was, for the failure that it may come to explain.
static bool reconnected()
{
    int error = errno;
    bool moved = on_smb && smb_reconnects() != reconnects_at_lock;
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
        if (!on_share)
            wake_in(1);
        int waited = when_free([&] { return fcntl(fd, wait_for_lock, &range); }), error = errno;
        if (!on_share)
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

// Why a file beside the counter that a run goes by, the lock file or the
// end of the block, is not to be trusted, or nullptr. Another link to it
// could lead the run to change a file elsewhere, and a user whom the run
// does not trust with the counter could steer or stall the line with it.
static const char *distrusted(const struct statx &st)
{
    if (st.stx_nlink > 1)
        return "has more than one link, so it is not trusted";
    return trusted(st) ? nullptr : "belongs to another user, so it is not trusted";
}

static int refuse_lock_file(const char *name, const char *why)
{
    char reason[NAME_MAX + 128];
    (void)snprintf(reason, sizeof reason, "%s %s; remove it while no run is going on", name, why);
    return fail(exit_cannot_replace, reason);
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
    if (!on_share || on_smb || st.stx_nlink > 1)
        return false;
    for (int tries = 0; made_as < 0 && tries < 100; ++tries) {
        const char *probe = new_temp_name();
        int fd = openat(dir_fd, probe, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd < 0 && errno == EEXIST)
            continue;
        struct statx made;
        if (fd >= 0 && stat_fd(fd, &made) == 0)
            made_as = made.stx_uid;
        if (fd >= 0) {
            (void)close(fd);
            (void)unlinkat(dir_fd, probe, 0);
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
    int fd = when_free([=] { return openat(dir_fd, name, flags | O_CREAT | O_EXCL, 0600); });
    if (fd < 0)
        return -1;
    int counter_fd = openat(dir_fd, counter, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    bool made = carry_owner(fd, lock_mode()) == 0 && carry_lock_access(fd, counter_fd) == 0 &&
                carry_mode(fd, lock_mode(), false) == 0;
    int error = errno;
    if (counter_fd >= 0)
        (void)close(counter_fd);
    if (!made) {
        (void)close(fd);
        (void)unlinkat(dir_fd, name, 0);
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
        int fd = when_free([=] { return openat(dir_fd, name, flags | O_NONBLOCK); });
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
    const int fresh = on_share ? AT_STATX_FORCE_SYNC : 0;
    struct statx st;
    made_lock_file = false;
    if (statx(dir_fd, name, AT_SYMLINK_NOFOLLOW | fresh, STATX_BASIC_STATS, &st) != 0)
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
    int error = stat_fd(fd, &st) != 0            ? errno
                : st.stx_nlink == 0              ? EEXIST // removed meanwhile: looked at again
                : check_lock_file(st, name) != 0 ? 0
                                                 : -1;
    if (error >= 0) {
        (void)close(fd);
        errno = error;
        return -1;
    }
    // One made when the counter had other writers (an older version made
    // them wider, too) is given the counter's writers where the run may.
    uid_t me = geteuid();
    if (me == st.stx_uid || me == 0) {
        if (st.stx_gid != counter_st.stx_gid)
            (void)fchown(fd, (uid_t)-1, counter_st.stx_gid);
        if ((st.stx_mode & 07777) != lock_mode())
            (void)fchmod(fd, lock_mode());
    }
    return fd;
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
        if (on_smb && (reconnects_at_lock = smb_reconnects()) < 0)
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
        if (is_named(fd, name) && !reconnected())
            return exit_ok;
        (void)close(fd);
    }
    (void)snprintf(reason, sizeof reason, "%s keeps being replaced; not locked", name);
    return fail(exit_os_error, reason);
}

// A sync or an unlock answered with EAGAIN by an SMB client that
// reconnects is tried again, rather than turn a run that went through
// into a 255.
static int fsync_when_free(int fd)
{
    return when_free([=] { return fsync(fd); });
}

int unlock_counter()
{
    struct flock range = byte_at(lock_file_byte, F_UNLCK);
    int unlocked = when_free([&] { return fcntl(lock_fd, set_lock, &range); });
    return close(lock_fd) == 0 && unlocked == 0 ? exit_ok : exit_write_failed;
}

long read_lock_file(unsigned char *to, size_t n)
{
    return pread(lock_fd, to, n, 0);
}

int write_lock_file(const unsigned char *from, size_t n)
{
    return pwrite(lock_fd, from, n, 0) == (ssize_t)n ? 0 : -1;
}

// On a share the lock file's time is asked of the server: the client may
// still hold the one of before another station's record.
bool counter_older_than_lock_file()
{
    struct statx lock_st;
    const int fresh = on_share ? AT_STATX_FORCE_SYNC : 0;
    if (statx(lock_fd, "", AT_EMPTY_PATH | fresh, STATX_MTIME, &lock_st) != 0)
        return false;
    const statx_timestamp &counter_at = counter_st.stx_mtime, &lock_at = lock_st.stx_mtime;
    return counter_at.tv_sec != lock_at.tv_sec ? counter_at.tv_sec < lock_at.tv_sec
                                               : counter_at.tv_nsec < lock_at.tv_nsec;
}

// The lock file is removed only while it is still the one this run made.
void give_up_lock()
{
    if (made_lock_file && is_named(lock_fd, lock_name))
        (void)unlinkat(dir_fd, lock_name, 0);
    (void)close(lock_fd);
}

// Opens name with O_NONBLOCK, so that no FIFO or device swapped in can
// stall the run, and a lease that another program holds is broken rather
// than waited on blindly: the open is tried again while the holder lets
// go (for wait_ms), as it is while an SMB client reconnects. The flag is
// then cleared, and the file's status given in *st.
static int open_regular(const char *name, int flags, struct statx *st, long wait_ms = 30000)
{
    int fd = when_free(
        [=] { return openat(dir_fd, name, flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC); }, wait_ms);
    if (fd < 0)
        return -1;
    int was = fcntl(fd, F_GETFL);
    if (stat_fd(fd, st) != 0 || was < 0 || fcntl(fd, F_SETFL, was & ~O_NONBLOCK) != 0) {
        int error = errno;
        (void)close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// On a local file system the counter is opened for writing and locked:
// its lock is held until it has been replaced. Where it was replaced
// between the open and the lock, by a run that came in through another
// lock file, the run waited for that one and opens the new counter. A
// read lock that another program holds on the counter is no reason to
// wait: the run then goes by the lock file alone, as on a share.
int open_counter(FILE **f)
{
    if (on_share)
        (void)statx(dir_fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &dir_st);
    for (int tries = 0; tries < 100; ++tries) {
        int fd = open_regular(counter, on_share ? O_RDONLY : O_RDWR, &counter_st);
        if (fd < 0 && errno == EISDIR)
            return fail(exit_no_counter, "not a regular file");
        if (fd < 0) {
            bool refused = errno == EACCES || errno == EPERM || errno == EROFS;
            return refused ? fail(exit_cannot_replace, "cannot be replaced", errno)
                           : fail(exit_no_counter, strerror(errno));
        }
        int status = check_counter(counter_st);
        counter_locked = !on_share;
        if (!status && counter_locked)
            status = take_lock(fd, counter_byte, counter, true);
        if (status == read_locked) {
            counter_locked = false;
            status = exit_ok;
        }
        if (status) {
            (void)close(fd);
            return status;
        }
        if (counter_locked && !is_named(fd, counter)) {
            (void)close(fd);
            continue;
        }
        if (!(*f = fdopen(fd, "rb"))) {
            (void)close(fd);
            return fail(exit_os_error, strerror(errno));
        }
        return exit_ok;
    }
    return fail(exit_os_error, "keeps being replaced; not locked");
}

// The end of the block must be a trusted user's, and small: it is asked of
// the name before it is opened, so that no stranger's lease holds the run
// up, and again of the file opened; a lease of a trusted user is waited
// for as long as a reader's lock.
static int check_beside(const struct statx &st)
{
    if (S_ISLNK(st.stx_mode))
        return fail(exit_no_counter, "a link, not followed");
    if (!S_ISREG(st.stx_mode))
        return fail(exit_no_counter, "not a regular file");
    if (const char *why = distrusted(st))
        return fail(exit_cannot_replace, why);
    if (st.stx_size > largest_beside)
        return fail(exit_bad_address, "larger than any address file, so not read");
    return exit_ok;
}

int open_beside(const char *name, FILE **f)
{
    struct statx st;
    *f = nullptr;
    if (statx(dir_fd, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &st) != 0)
        return errno == ENOENT ? exit_ok : fail(exit_no_counter, "cannot be read", errno);
    if (int status = check_beside(st))
        return status;
    int fd = open_regular(name, O_RDONLY, &st, 5000);
    if (fd < 0 && errno == ENOENT)
        return exit_ok;
    if (fd < 0)
        return errno == ELOOP ? fail(exit_no_counter, "a link, not followed")
                              : fail(exit_no_counter, "cannot be read", errno);
    int status = check_beside(st);
    if (!status && !(*f = fdopen(fd, "rb")))
        status = fail(exit_os_error, strerror(errno));
    if (status)
        (void)close(fd);
    return status;
}

// The new file is made with no access at all, and gets the counter's
// owner, then its attributes and access control list, then its bits: no
// entry inherited from a default list of the directory, nor the bits of
// another owner or group, ever let anyone else open it meanwhile.
int create_file(const char *name, FILE *like, FILE **f)
{
    int fd = openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0 && errno == EEXIST)
        return name_taken;
    // A file server that fails for a moment is no reason to call the
    // counter one that can never be replaced.
    if (fd < 0 && (errno == EIO || errno == ETIMEDOUT || errno == ESTALE))
        return fail(exit_write_failed, "cannot make its temporary file", errno);
    if (fd < 0)
        return fail(exit_cannot_replace, strerror(errno));
    mode_t mode = counter_st.stx_mode & 07777;
    int status = carry_owner(fd, mode) == 0
                     ? exit_ok
                     : fail(exit_cannot_replace, "cannot keep its owner and group", errno);
    if (!status)
        status = carry_attributes(fd, fileno(like));
    if (!status && carry_mode(fd, mode, true) != 0)
        status = fail(exit_cannot_replace, "cannot keep its permissions", errno);
    if (!status && !(*f = fdopen(fd, "wb")))
        status = fail(exit_os_error, strerror(errno));
    if (status) {
        (void)close(fd);
        (void)unlinkat(dir_fd, name, 0);
    }
    return status;
}

// An SMB client that reconnected meanwhile may have lost the new file's
// handle as well as the lock: then the run starts again.
int sync_file(FILE *f)
{
    if (fflush(f) == 0 && fsync_when_free(fileno(f)) == 0)
        return 0;
    return reconnected() ? lock_lost : -1;
}

static int lost_lock()
{
    return fail(exit_write_failed,
                "the lock may have been lost while the run went on (the file server dropped "
                "it or was connected to anew, or the lock file was removed): another station "
                "may have read the same address, so this one must not be used");
}

// After the rename on a share: the counter is still this run's file, the
// lock file still under its name, and on NFS its lock taken once more
// without waiting, which a server that dropped it refuses. An SMB server
// refuses a second lock on the same handle whatever became of the first,
// so there the client's count of reconnects tells instead. A station that
// took the lock while this one still thought it held it shows in one of
// them.
static int check_after_rename(FILE *written)
{
    struct flock range = byte_at(lock_file_byte, F_WRLCK);
    bool lock_held = on_smb ? !reconnected() : fcntl(lock_fd, set_lock, &range) == 0;
    if (is_named(fileno(written), counter) && lock_held && is_named(lock_fd, lock_name))
        return exit_ok;
    return lost_lock();
}

// On a share, a run whose lock file was deleted while it held it, or whose
// SMB client reconnected, may no longer be alone; on a local disk the
// counter's own lock still keeps it so. One whose counter was replaced all
// the same, as when a file server dropped its lock, must not overwrite
// what another run wrote. A rename cut short by a reconnect may have been
// done or not, under the lock or not: its address is not handed out. A
// rename refused for a reason that will not pass is reported as such.
int replace_counter(FILE *read, FILE *written, const char *temp)
{
    if (!counter_locked && (!is_named(lock_fd, lock_name) || reconnected())) {
        (void)fclose(read);
        return lock_lost;
    }
    FILE *held = read;
    if (on_share) {
        (void)fclose(held);
        held = nullptr;
    }
    int status = exit_ok;
    if (!names(counter, counter_st))
        status = fail(exit_write_failed, replaced_meanwhile);
    else if (renameat(dir_fd, temp, dir_fd, counter) != 0)
        status = reconnected() || (on_smb && errno == EAGAIN) ? lost_lock()
                 : errno == EPERM || errno == EACCES || errno == EBUSY || errno == EXDEV
                     ? fail(exit_cannot_replace, "cannot be replaced", errno)
                 : errno == ENOENT
                     ? fail(exit_write_failed, "its temporary file was removed by a run that took "
                                               "the lock meanwhile; the address is not handed out")
                     : exit_write_failed;
    else if (!counter_locked)
        status = check_after_rename(written);
    if (held)
        (void)fclose(held);
    return status;
}

int remove_file(const char *name)
{
    return unlinkat(dir_fd, name, 0);
}

// Whether the file name in the counter's directory is certainly one that
// a dead run left: a regular file, looked at as itself, no larger than a
// counter the tool writes, of an owner a run trusts.
static bool left_by_a_run(const char *name)
{
    struct statx st;
    return is_temp_name(name) &&
           statx(dir_fd, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &st) == 0 &&
           S_ISREG(st.stx_mode) && st.stx_size < sizeof buf && trusted(st);
}

// Every run lists the directory, on a share too: a file that a run made
// before another run's later rename is left over all the same. Read from
// the directory's own descriptor, whose position nothing else uses.
void remove_temp_files()
{
    if (lseek(dir_fd, 0, SEEK_SET) != 0)
        return;
    list_directory(dir_fd, [](const struct dirent64 &entry) {
        if ((entry.d_type == DT_REG || entry.d_type == DT_UNKNOWN) && left_by_a_run(entry.d_name))
            (void)unlinkat(dir_fd, entry.d_name, 0);
    });
}

// The directory's sync makes the rename durable. A file system that shut
// down in between (XFS, on a failing disk) may still report that sync as
// done, with the rename lost; asked about the replacement after it, it
// answers with an error, at no cost of a further sync.
int sync_replacement(FILE *written)
{
    struct statx st;
    bool synced = fsync_when_free(dir_fd) == 0 && stat_fd(fileno(written), &st) == 0;
    return fclose(written) == 0 && synced ? 0 : -1;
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
    sigset_t all;
    sigfillset(&all);
    (void)sigprocmask(SIG_BLOCK, &all, &before);
}
