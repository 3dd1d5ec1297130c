// POSIX side: the run's state, a file's status, and the waits.
#include "posix_base.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

posix_found found;

int stat_fd(int fd, struct statx *st)
{
    return statx(fd, "", AT_EMPTY_PATH, status_mask, st);
}

// A file system gives a new file the number of one just removed (a lock
// file made anew, a counter renamed into place, a temporary file), so the
// number alone could take one file for another; the creation time, where
// both statuses hold one, tells them apart.
bool same_file(const struct statx &a, const struct statx &b)
{
    bool both_born = a.stx_mask & b.stx_mask & STATX_BTIME;
    return a.stx_ino == b.stx_ino && a.stx_dev_major == b.stx_dev_major &&
           a.stx_dev_minor == b.stx_dev_minor &&
           (!both_born || (a.stx_btime.tv_sec == b.stx_btime.tv_sec &&
                           a.stx_btime.tv_nsec == b.stx_btime.tv_nsec));
}

void close_keeping_errno(int fd)
{
    int error = errno;
    (void)close(fd);
    errno = error;
}

void remove_keeping_errno(const char *name)
{
    int error = errno;
    (void)unlinkat(found.dir_fd, name, 0);
    errno = error;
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
