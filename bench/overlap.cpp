// Overlapping runs on a real disk: N loops side by side, each starting a
// program in the given directory again and again for a number of seconds.
// Beside the programs run two probes that do the durable work of one run,
// serialized under one fcntl lock: (a) rewrite the counter in place and
// fdatasync it; (b) write a temporary file, fsync it, rename it over the
// counter, and fsync the directory after the lock is released. Each probe
// runs once in one process per loop (a loop of runs inside the process),
// and once as one process per run, so the figures separate the cost of
// starting a process from that of the work. All take turns within each
// round, so that a busy moment of the disk spoils no single figure, and
// the best round of each counts. Checks that the counter advanced by
// exactly the runs made.
//
//   overlap <empty directory> <loops> <seconds> <rounds> <program>...
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

double now_s()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// The counter's value read from fd, or -1.
long long read_counter(int fd)
{
    char text[13] = {};
    char *end = nullptr;
    if (pread(fd, text, 12, 0) != 12)
        return -1;
    long long value = strtoll(text, &end, 16);
    return end == text + 12 ? value : -1;
}

// The next value of the counter that fd reads, as twelve hex digits.
bool next_value(int fd, char (&text)[13])
{
    long long value = read_counter(fd);
    return value >= 0 &&
           snprintf(text, sizeof text, "%012llX", (value + 1) & 0xFFFFFFFFFFFFLL) == 12;
}

// The probes' one lock, held until the descriptor is closed; -1 if not had.
int lock_probes()
{
    int fd = open("probe.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (fd >= 0 && fcntl(fd, F_SETLKW, &whole) != 0) {
        (void)close(fd);
        return -1;
    }
    return fd;
}

// Probe (a): the counter rewritten in place, one fdatasync.
bool in_place()
{
    int lock = lock_probes();
    int fd = lock < 0 ? -1 : open("MAC.DAT", O_RDWR | O_CLOEXEC);
    char text[13];
    bool done =
        fd >= 0 && next_value(fd, text) && pwrite(fd, text, 12, 0) == 12 && fdatasync(fd) == 0;
    done = (fd < 0 || close(fd) == 0) && done;
    return (lock < 0 || close(lock) == 0) && done;
}

// Probe (b): a new file synced and renamed over the counter under the
// lock; the directory synced after the lock is released.
bool by_rename()
{
    int lock = lock_probes();
    int old = lock < 0 ? -1 : open("MAC.DAT", O_RDONLY | O_CLOEXEC);
    char text[13];
    bool read = old >= 0 && next_value(old, text);
    read = (old < 0 || close(old) == 0) && read;
    int fd = read ? open("MAC.DAT.probe", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
    bool done = fd >= 0 && write(fd, text, 12) == 12 && fsync(fd) == 0;
    done = (fd < 0 || close(fd) == 0) && done && rename("MAC.DAT.probe", "MAC.DAT") == 0;
    done = (lock < 0 || close(lock) == 0) && done;
    int dir = done ? open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    done = dir >= 0 && fsync(dir) == 0;
    return (dir < 0 || close(dir) == 0) && done;
}

// What a loop runs: a program started per run, or a probe called in
// this process.
struct program {
    std::string name;
    std::vector<char *> argv;
    bool (*probe)() = nullptr;
};

bool run_once(const program &p)
{
    if (p.probe)
        return p.probe();
    pid_t pid;
    int status;
    return posix_spawn(&pid, p.argv[0], nullptr, nullptr, p.argv.data(), environ) == 0 &&
           waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One loop: runs p until the deadline, and returns how many runs there
// were, or -1 once one fails.
long loop(const program &p, double deadline)
{
    long runs = 0;
    for (; now_s() < deadline; ++runs)
        if (!run_once(p))
            return -1;
    return runs;
}

struct round {
    long runs = -1; // -1 if a run failed
    double seconds = 0;
    double rate() const { return (double)runs / seconds; }
};

// loops loops side by side for the given time.
round round_of(const program &p, int loops, double seconds)
{
    round r;
    int results[2];
    if (pipe(results) != 0)
        return r;
    double start = now_s();
    for (int i = 0; i < loops; ++i)
        if (fork() == 0) {
            long runs = loop(p, start + seconds);
            _exit(write(results[1], &runs, sizeof runs) == sizeof runs ? 0 : 1);
        }
    (void)close(results[1]);
    long total = 0, runs;
    int reported = 0;
    while (read(results[0], &runs, sizeof runs) == sizeof runs && runs >= 0) {
        total += runs;
        ++reported;
    }
    while (wait(nullptr) > 0) {
    }
    (void)close(results[0]);
    r.seconds = now_s() - start;
    if (reported == loops)
        r.runs = total;
    return r;
}

long long counter()
{
    int fd = open("MAC.DAT", O_RDONLY | O_CLOEXEC);
    long long value = fd < 0 ? -1 : read_counter(fd);
    return fd >= 0 && close(fd) == 0 ? value : -1;
}

// A counter already there may be a station's own: it is never reset.
bool seed_counter(const char *dir)
{
    int fd = open("MAC.DAT", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0 && write(fd, "000000000000", 12) == 12 && close(fd) == 0)
        return true;
    (void)fprintf(stderr, "overlap: %s/MAC.DAT: %s\n", dir,
                  errno == EEXIST ? "exists already; give an empty directory" : strerror(errno));
    return false;
}

int usage()
{
    (void)fprintf(stderr,
                  "usage: overlap <empty directory> <loops> <seconds> <rounds> <program>...\n");
    return 2;
}

char in_place_flag[] = "--in-place", rename_flag[] = "--rename";

// The programs given, then the probes: in one process, then spawned.
bool programs_of(int count, char **paths, std::vector<program> &programs)
{
    char *self = realpath("/proc/self/exe", nullptr); // paths kept for the whole run
    if (!self)
        return false;
    for (int i = 0; i < count; ++i) {
        char *path = realpath(paths[i], nullptr);
        if (!path)
            return false;
        programs.push_back({paths[i], {path, nullptr}});
    }
    programs.push_back({"a-proc", {}, in_place});
    programs.push_back({"b-proc", {}, by_rename});
    programs.push_back({"a-spawn", {self, in_place_flag, nullptr}});
    programs.push_back({"b-spawn", {self, rename_flag, nullptr}});
    return true;
}

} // namespace

// Prints a line for each program and each probe: loops, name, runs per
// second, and the ratio to each probe.
int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], in_place_flag) == 0)
        return in_place() ? 0 : 1;
    if (argc == 2 && strcmp(argv[1], rename_flag) == 0)
        return by_rename() ? 0 : 1;
    std::vector<program> programs;
    if (argc < 6 || !programs_of(argc - 5, argv + 5, programs))
        return usage();
    int loops = atoi(argv[2]), rounds = atoi(argv[4]);
    double seconds = atof(argv[3]);
    if (loops < 1 || rounds < 1 || seconds <= 0 || chdir(argv[1]) != 0)
        return usage();
    if (!seed_counter(argv[1]))
        return 1;
    std::vector<double> best(programs.size(), 0.0);
    for (int r = 0; r < rounds; ++r)
        for (size_t p = 0; p < programs.size(); ++p) {
            long long before = counter();
            round each = round_of(programs[p], loops, seconds);
            if (each.runs < 0 || counter() != before + each.runs) {
                (void)fprintf(stderr, "overlap: %s: a run failed, or the counter missed runs\n",
                              programs[p].name.c_str());
                return 1;
            }
            best[p] = each.rate() > best[p] ? each.rate() : best[p];
        }
    size_t probes = programs.size() - 4;
    for (size_t p = 0; p < programs.size(); ++p) {
        printf("%d %s %.0f", loops, programs[p].name.c_str(), best[p]);
        for (size_t q = probes; q < programs.size(); ++q)
            printf(" %.2f", best[p] / best[q]);
        printf("\n");
    }
    return 0;
}
