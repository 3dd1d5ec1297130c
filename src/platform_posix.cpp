// POSIX side of the platform calls: realpath, flock, fsync and rename.
#include "platform.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// O_NONBLOCK keeps a FIFO under the name from hanging the run before it is
// refused as no regular file; it changes nothing for a regular file.
static FILE *open_counter(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, "rb");
    if (!f)
        close(fd);
    return f;
}

static bool same_file(FILE *f, const char *name)
{
    struct stat held, named;
    return fstat(fileno(f), &held) == 0 && stat(name, &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

// The lock is flock on the counter itself: it belongs to the open file, so
// the kernel drops it with the last descriptor, also when the process is
// killed. A run that had to wait for it may find that the run before it
// has renamed a new file over the name; the file it holds is then stale,
// and it starts again on the one the name points at now.
int open_locked(const char *name, FILE **f, char **path)
{
    for (;;) {
        if (!(*path = realpath(name, nullptr)) || !(*f = open_counter(*path)))
            return -1;
        if (flock(fileno(*f), LOCK_EX) != 0)
            return lock_failed;
        if (same_file(*f, name))
            return 0;
        (void)fclose(*f);
        free(*path);
    }
}

bool is_regular(FILE *f)
{
    struct stat st;
    return fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
}

// The owner may only be kept where the process is allowed to set it; the
// group alone is still worth keeping for a counter shared by a group.
static int copy_owner_and_mode(int fd, const struct stat &st)
{
    if (fchown(fd, st.st_uid, st.st_gid) != 0)
        (void)fchown(fd, (uid_t)-1, st.st_gid);
    return fchmod(fd, st.st_mode & 07777);
}

FILE *create_temp(const char *path, FILE *like, char **temp)
{
    struct stat st;
    if (access(path, W_OK) != 0 || fstat(fileno(like), &st) != 0)
        return nullptr;
    size_t size = strlen(path) + sizeof ".XXXXXX";
    char *name = static_cast<char *>(malloc(size));
    if (!name)
        return nullptr;
    (void)snprintf(name, size, "%s.XXXXXX", path);
    int fd = mkostemp(name, O_CLOEXEC);
    if (fd < 0) {
        free(name);
        return nullptr;
    }
    FILE *f = nullptr;
    if (copy_owner_and_mode(fd, st) != 0 || !(f = fdopen(fd, "wb"))) {
        int saved = errno;
        close(fd);
        unlink(name);
        free(name);
        errno = saved;
        return nullptr;
    }
    *temp = name;
    return f;
}

int sync_file(FILE *f)
{
    if (fflush(f) != 0)
        return -1;
    return fsync(fileno(f));
}

static int sync_dir(const char *path)
{
    char dir[PATH_MAX] = ".";
    if (const char *slash = strrchr(path, '/')) {
        size_t len = slash == path ? 1 : (size_t)(slash - path);
        if (len >= sizeof dir) {
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(dir, path, len);
        dir[len] = '\0';
    }
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int synced = fsync(fd);
    return close(fd) == 0 ? synced : -1;
}

// The lock rides on held, so it is closed only once the rename is done.
int replace_file(FILE *held, const char *temp, const char *path)
{
    if (rename(temp, path) != 0 || sync_dir(path) != 0)
        return -1;
    return fclose(held);
}

int remove_file(const char *path)
{
    return unlink(path);
}
