// POSIX side: byte-range locks, their waits, readers' locks, and the SMB
// client's reconnects.
#include "posix_locks.h"
#include "messages.h"
#include "posix_base.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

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
static long smb_reconnects()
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

int note_reconnects()
{
    if (found.on_smb && (reconnects_at_lock = smb_reconnects()) < 0)
        return fail(exit_os_error, "/proc/fs/cifs/Stats cannot be read, so a lock that the SMB "
                                   "client lost while it reconnected would go unnoticed");
    return exit_ok;
}

bool reconnected()
{
    int error = errno;
    bool moved = found.on_smb && smb_reconnects() != reconnects_at_lock;
    errno = error;
    return moved;
}

static bool write_locked_by_another(int fd, off_t at)
{
    struct flock holder = byte_at(at, F_RDLCK);
    return fcntl(fd, get_lock, &holder) != 0 || holder.l_type != F_UNLCK;
}

// A read lock that only another program takes, as a reader of the file
// may, is waited for five seconds at most, so that no reader can stall
// every station. On a share the wait is left to the client, which a
// signal would only disturb there; an SMB client that is reconnecting
// answers the wait with EAGAIN, and is asked again.
int take_lock(int fd, off_t at, const char *what, bool *gave_way)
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
        if (holder.l_type == F_RDLCK && gave_way && !write_locked_by_another(fd, at)) {
            *gave_way = true;
            return exit_ok;
        }
        if (holder.l_type == F_RDLCK && !gave_way) {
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
        return start_again;
    (void)snprintf(reason, sizeof reason, "%s %s", says::cannot_lock, what);
    return fail(exit_os_error, reason, errno);
}

bool lock_granted_again(int fd, off_t at)
{
    struct flock range = byte_at(at, F_WRLCK);
    return fcntl(fd, set_lock, &range) == 0;
}

int unlock_byte(int fd, off_t at)
{
    struct flock range = byte_at(at, F_UNLCK);
    return when_free([&] { return fcntl(fd, set_lock, &range); });
}

int lock_counter_file(int fd)
{
    bool gave_way = false;
    counter_locked = false;
    int status = found.on_share ? exit_ok : take_lock(fd, counter_byte, found.name, &gave_way);
    counter_locked = !found.on_share && !status && !gave_way;
    return status;
}

bool counter_is_locked()
{
    return counter_locked;
}
