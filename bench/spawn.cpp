// Starts each of the given programs in turn, N rounds over, and prints the
// mean wall time of one start-to-exit of each, in microseconds, one line
// each. Taking them in turn gives every program the same share of
// whatever else the machine is doing. A failing run stops it with status 1.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

extern char **environ;

static double now_us()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        (void)fprintf(stderr, "usage: spawn N program [program ...]\n");
        return 2;
    }
    long n = atol(argv[1]);
    std::vector<double> total(argc - 2, 0.0);
    for (long i = 0; i < n; ++i) {
        for (int p = 2; p < argc; ++p) {
            char *args[] = {argv[p], nullptr};
            pid_t pid;
            int status;
            double start = now_us();
            if (posix_spawn(&pid, argv[p], nullptr, nullptr, args, environ) != 0 ||
                waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                (void)fprintf(stderr, "spawn: %s failed\n", argv[p]);
                return 1;
            }
            total[p - 2] += now_us() - start;
        }
    }
    for (double t : total)
        printf("%.1f\n", t / (double)n);
    return 0;
}
