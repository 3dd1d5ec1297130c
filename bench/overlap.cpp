// Overlapping runs on a real disk: N loops side by side, each starting a
// program in the given directory again and again for a number of seconds,
// and the same for a probe that makes one durable 12-byte write per
// process (open, write, fsync, close): the floor for a durable run, with no
// lock and no rename. The programs and the probe take turns within each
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

// The probe: what every run must do at the least to be durable.
int probe()
{
    int fd = open("probe.dat", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    bool written = fd >= 0 && pwrite(fd, "00163E000000", 12, 0) == 12 && fsync(fd) == 0;
    return fd >= 0 && close(fd) == 0 && written ? 0 : 1;
}

// One loop: starts argv until the deadline, and returns how many runs
// there were, or -1 once one fails.
long loop(char *const argv[], double deadline)
{
    long runs = 0;
    while (now_s() < deadline) {
        pid_t pid;
        int status;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0 ||
            waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return -1;
        ++runs;
    }
    return runs;
}

struct round {
    long runs = -1; // -1 if a run failed
    double seconds = 0;
    double rate() const { return (double)runs / seconds; }
};

// loops loops side by side for the given time.
round round_of(char *const argv[], int loops, double seconds)
{
    round r;
    int results[2];
    if (pipe(results) != 0)
        return r;
    double start = now_s();
    for (int i = 0; i < loops; ++i)
        if (fork() == 0) {
            long runs = loop(argv, start + seconds);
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
    unsigned long long value = 0;
    FILE *f = fopen("MAC.DAT", "rb");
    bool read = f && fscanf(f, "%12llx", &value) == 1;
    return f && fclose(f) == 0 && read ? (long long)value : -1;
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

} // namespace

// Prints a line for each program and then the probe: loops, runs per
// second, and the ratio to the probe.
int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "--probe") == 0)
        return probe();
    if (argc < 6)
        return usage();
    // Each program's path and argument list, the probe last.
    int count = argc - 5 + 1;
    std::vector<std::vector<char>> paths(count, std::vector<char>(PATH_MAX));
    for (int p = 0; p < count; ++p)
        if (!realpath(p < count - 1 ? argv[5 + p] : "/proc/self/exe", paths[p].data()))
            return usage();
    char probe_flag[] = "--probe";
    int loops = atoi(argv[2]), rounds = atoi(argv[4]);
    double seconds = atof(argv[3]);
    if (loops < 1 || rounds < 1 || seconds <= 0 || chdir(argv[1]) != 0)
        return usage();
    if (!seed_counter(argv[1]))
        return 1;
    std::vector<double> best(count, 0.0);
    for (int r = 0; r < rounds; ++r)
        for (int p = 0; p < count; ++p) {
            char *args[] = {paths[p].data(), p < count - 1 ? nullptr : probe_flag, nullptr};
            long long before = counter();
            round each = round_of(args, loops, seconds);
            if (each.runs < 0 || (p < count - 1 && counter() != before + each.runs)) {
                (void)fprintf(stderr, "overlap: a run failed, or the counter missed runs\n");
                return 1;
            }
            best[p] = each.rate() > best[p] ? each.rate() : best[p];
        }
    for (int p = 0; p < count; ++p)
        printf("%d %s %.0f %.2f\n", loops, p < count - 1 ? argv[5 + p] : "probe", best[p],
               best[p] / best[count - 1]);
    return 0;
}
