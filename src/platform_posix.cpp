// POSIX side of the platform calls: flock, fsync and rename(2).
#include "platform.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

char *final_path(const char *name)
{
    return realpath(name, nullptr);
}

// O_NONBLOCK keeps a FIFO under the name from hanging the run before it is
// refused as no regular file; it changes nothing for a regular file.
FILE *open_counter(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, "rb");
    if (!f)
        close(fd);
    return f;
}

// flock locks belong to the open file, so the kernel drops them with the
// last descriptor, also when the process is killed.
int lock_file(FILE *f)
{
    return flock(fileno(f), LOCK_EX);
}

static void to_id(const struct stat &st, file_id *id)
{
    id->volume = st.st_dev;
    id->index = st.st_ino;
    id->regular = S_ISREG(st.st_mode);
}

int id_of_file(FILE *f, file_id *id)
{
    struct stat st;
    if (fstat(fileno(f), &st) != 0)
        return -1;
    to_id(st, id);
    return 0;
}

int id_of_path(const char *path, file_id *id)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return -1;
    to_id(st, id);
    return 0;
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
    size_t len = strlen(path);
    char *name = (char *)malloc(len + sizeof ".XXXXXX");
    if (!name)
        return nullptr;
    memcpy(name, path, len);
    memcpy(name + len, ".XXXXXX", sizeof ".XXXXXX");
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

int rename_file(const char *temp, const char *path)
{
    return rename(temp, path);
}

int sync_dir(const char *path)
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

int remove_file(const char *path)
{
    return unlink(path);
}
