// The harness of the end-to-end tests: scratch directories, the binary
// under test and a way to run it, checked by the exact bytes it leaves,
// its exit status and its silence.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <functional>
#include <grp.h>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

struct scratch {
    std::string dir;
    scratch()
    {
        char name[] = "/tmp/macinc-test-XXXXXX";
        dir = mkdtemp(name);
        chmod(name, 0755); // lets an unprivileged child in
    }
    // Directories a test closed (0555, 0300) are opened again first, so
    // that an ordinary user, too, leaves nothing behind.
    ~scratch()
    {
        nftw(
            dir.c_str(),
            [](const char *p, const struct stat *st, int type, FTW *) {
                if (type == FTW_D)
                    chmod(p, st->st_mode | S_IRWXU);
                return 0;
            },
            16, FTW_PHYS);
        nftw(
            dir.c_str(), [](const char *p, const struct stat *, int, FTW *) { return remove(p); },
            16, FTW_DEPTH | FTW_PHYS);
    }
    std::string at(const std::string &name) const { return dir + "/" + name; }
};

inline void write_file(const std::string &path, const std::string &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// Everything f has still to give.
inline std::string rest_of(FILE *f)
{
    std::string bytes;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes.append(chunk, n);
    return bytes;
}

inline std::optional<std::string> read_file(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return std::nullopt;
    std::string bytes = rest_of(f);
    fclose(f);
    return bytes;
}

inline std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    while (struct dirent *e = d ? readdir(d) : nullptr)
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    if (d)
        closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

inline std::string contents(FILE *f)
{
    rewind(f);
    std::string text = rest_of(f);
    fclose(f);
    return text;
}

// The binary under test, copied where an unprivileged child may run it too:
// the build tree may sit in a directory that only its owner can enter.
// With MACINC_WINDOWS_EXE set, the tests run that macinc.exe under wine
// instead ($WINE, or /usr/lib/wine/wine64).
struct tool_copy {
    scratch s;
    std::vector<std::string> command;
    bool windows = getenv("MACINC_WINDOWS_EXE") != nullptr;
    tool_copy()
    {
        std::string path = s.at(windows ? "macinc.exe" : "macinc");
        std::optional<std::string> bytes =
            read_file(windows ? getenv("MACINC_WINDOWS_EXE") : MACINC_PATH);
        FILE *f = fopen(path.c_str(), "wb");
        if (!bytes || !f || fwrite(bytes->data(), 1, bytes->size(), f) != bytes->size())
            abort();
        fclose(f);
        chmod(path.c_str(), 0755);
        if (windows) {
            // Wine takes Unix file names in the locale's encoding, and the
            // tests name folders in UTF-8. Its own diagnostics would mix
            // with the tool's stderr.
            setenv("LC_ALL", "C.UTF-8", 1);
            setenv("WINEDEBUG", "-all", 0);
            command.push_back(getenv("WINE") ? getenv("WINE") : "/usr/lib/wine/wine64");
        }
        command.push_back(path);
    }
};
inline const tool_copy tool;

// The wine prefix belongs to the user who made it, so under wine the tests
// cannot switch to another user.
#define SKIP_UNDER_WINE(why)                                                                       \
    if (tool.windows)                                                                              \
    GTEST_SKIP() << "not shown under wine: " why

#define NEEDS_ROOT(why)                                                                            \
    if (geteuid() != 0)                                                                            \
    GTEST_SKIP() << "needs root, " why

struct result {
    int status; // exit status, or 128 + signal
    std::string out, err;
};

// A started run. Its output goes to unnamed files rather than pipes, since
// under wine helper processes that outlive the run inherit them.
struct child {
    pid_t pid;
    FILE *out = tmpfile(), *err = tmpfile();
};

// Starts the tool, or the command given, in dir; prepare runs in the
// child just before exec.
inline child start(const std::string &dir, const std::vector<std::string> &args = {},
                   const std::function<void()> &prepare = {},
                   const std::vector<std::string> &command = tool.command)
{
    child c;
    if (!c.out || !c.err)
        abort();
    c.pid = fork();
    if (c.pid == 0) {
        dup2(fileno(c.out), 1);
        dup2(fileno(c.err), 2);
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        if (prepare)
            prepare();
        // Wine now and then fails to start when its fixed shared page lands
        // on a randomised mapping ("failed to map the shared user data").
        if (tool.windows)
            personality(ADDR_NO_RANDOMIZE);
        std::vector<char *> argv;
        for (const auto &word : command)
            argv.push_back((char *)word.c_str());
        for (const auto &a : args)
            argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return c;
}

inline int status_of(pid_t pid)
{
    int ws;
    waitpid(pid, &ws, 0);
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

inline result finish(child &c)
{
    result r;
    r.status = status_of(c.pid);
    r.out = contents(c.out);
    r.err = contents(c.err);
    // Windows ends the message line the DOS way.
    for (size_t cr; tool.windows && (cr = r.err.find("\r\n")) != std::string::npos;)
        r.err.erase(cr, 1);
    return r;
}

inline result run(const std::string &dir, const std::vector<std::string> &args = {},
                  const std::function<void()> &prepare = {},
                  const std::vector<std::string> &command = tool.command)
{
    child c = start(dir, args, prepare, command);
    return finish(c);
}

// Permission cases need an ordinary user; as root the child becomes nobody,
// except under wine, which runs only as the owner of its prefix.
inline bool can_switch_users()
{
    return geteuid() == 0 && !tool.windows;
}

inline void drop_privileges()
{
    if (can_switch_users() &&
        (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
        _exit(125);
}

// A station folder at dir of group, with dir_mode, holding a counter
// seeded with seed, of owner and group, with counter_mode. Needs root for
// another owner or group.
inline void make_station(const std::string &dir, mode_t dir_mode, gid_t group,
                         const std::string &seed, uid_t owner, mode_t counter_mode)
{
    std::string counter = dir + "/MAC.DAT";
    mkdir(dir.c_str(), dir_mode);
    chown(dir.c_str(), 0, group);
    chmod(dir.c_str(), dir_mode);
    write_file(counter, seed);
    chown(counter.c_str(), owner, group);
    chmod(counter.c_str(), counter_mode);
}

// A user database in which the station group (4242, "macinc-station")
// lists the members given, and uid 1234 ("macinc-member", of group 65534)
// exists: enter() shows it to a child in a mount namespace of its own, so
// that the system's files stay as they are. Needs root.
struct user_database {
    static const gid_t station_group = 4242;
    static const uid_t member = 1234;
    scratch s;
    explicit user_database(const std::string &members)
    {
        write_file(s.at("passwd"), read_file("/etc/passwd").value_or("") +
                                       "macinc-member:x:1234:65534::/nonexistent:/bin/false\n");
        write_file(s.at("group"), read_file("/etc/group").value_or("") +
                                      "macinc-station:x:4242:" + members + "\n");
    }
    void enter() const
    {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
            mount(s.at("passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) ||
            mount(s.at("group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr))
            _exit(124);
    }
};

// Holds a lock of type on [start, start + len) of path (len 0: the whole
// file) from another process until the returned pid is killed.
inline pid_t hold_lock_on(const std::string &path, short type, off_t start, off_t len)
{
    int ready[2];
    if (pipe(ready) != 0)
        abort();
    pid_t holder = fork();
    if (holder == 0) {
        int fd = open(path.c_str(), type == F_RDLCK ? O_RDONLY : O_RDWR | O_CREAT, 0644);
        struct flock range = {};
        range.l_type = type;
        range.l_start = start;
        range.l_len = len;
        if (fd < 0 || fcntl(fd, F_SETLKW, &range) != 0)
            _exit(1);
        write(ready[1], "x", 1);
        pause();
        _exit(0);
    }
    char c;
    if (read(ready[0], &c, 1) != 1)
        abort();
    close(ready[0]);
    close(ready[1]);
    return holder;
}

// Holds the lock of the counter in dir, as a run takes it.
inline pid_t hold_lock(const std::string &dir)
{
    return hold_lock_on(dir + "/MAC.DAT.lock", F_WRLCK, 0, 1);
}

inline void kill_holder(pid_t holder)
{
    kill(holder, SIGKILL);
    status_of(holder);
}

// What a run that got as far as the lock leaves: the counter and the lock
// file, which stays for good.
inline const std::vector<std::string> counter_and_lock = {"MAC.DAT", "MAC.DAT.lock"};

// A silent run: its status, no output, and MAC.DAT holding content, with
// nothing beside it but its lock file.
inline void expect_silent(const result &r, int status, const std::string &dir,
                          const std::string &content)
{
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(read_file(dir + "/MAC.DAT"), content);
    EXPECT_EQ(entries(dir), counter_and_lock);
}

// Runs workers loops of runs_each runs in dir side by side, each stopping
// at its first failure, which it prints; returns how many loops failed.
inline int failed_loops(const std::string &dir, int workers, int runs_each)
{
    std::vector<pid_t> pids;
    for (int w = 0; w < workers; ++w) {
        pid_t pid = fork();
        if (pid == 0) {
            for (int i = 0; i < runs_each; ++i)
                if (result r = run(dir); r.status != 0) {
                    fprintf(stderr, "run failed with %d: %s", r.status, r.err.c_str());
                    _exit(1);
                }
            _exit(0);
        }
        pids.push_back(pid);
    }
    int failed = 0;
    for (pid_t pid : pids)
        failed += status_of(pid) != 0;
    return failed;
}

// What a counter seeded with 000000000000 holds after n runs.
inline std::string counted(int n)
{
    char text[13];
    snprintf(text, sizeof text, "%012X", n);
    return text;
}

// Waits up to ten seconds for done() to hold.
inline bool eventually(const std::function<bool()> &done)
{
    for (int waited = 0; waited < 10000; waited += 2) {
        if (done())
            return true;
        usleep(2000);
    }
    return done();
}

inline bool still_running(pid_t pid)
{
    siginfo_t info = {};
    return waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// Finishes c, killed if it has not ended within ten seconds, so that a
// run that would never end shows as killed rather than hold up the suite.
inline result finish_in_time(child &c)
{
    if (!eventually([&] { return !still_running(c.pid); }))
        kill(c.pid, SIGKILL);
    return finish(c);
}

inline std::vector<std::string> lines_of(const std::string &path)
{
    std::vector<std::string> lines;
    std::string text = read_file(path).value_or("");
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    return lines;
}

// The logged calls of the given names, in order.
inline std::vector<std::string> calls_of(const std::string &log,
                                         const std::vector<std::string> &names)
{
    std::vector<std::string> kept;
    for (const auto &line : lines_of(log))
        if (std::find(names.begin(), names.end(), line.substr(0, line.find(' '))) != names.end())
            kept.push_back(line);
    return kept;
}

#ifdef MACINC_FAULT_LIBRARY
// The fault library (fault_inject.cpp), copied beside the tool so that an
// unprivileged run can load it too.
inline const std::string &fault_library()
{
    static const std::string path = [] {
        std::string copy = tool.s.at("fault_inject.so");
        std::optional<std::string> bytes = read_file(MACINC_FAULT_LIBRARY);
        if (!bytes)
            abort();
        write_file(copy, *bytes);
        chmod(copy.c_str(), 0755);
        return copy;
    }();
    return path;
}

// A prepare step for run() and start(): the library preloaded with fault
// ("" for none), recording the calls into log ("" for nowhere).
inline std::function<void()> with_fault(const std::string &fault, const std::string &log = "")
{
    const std::string &library = fault_library();
    return [=] {
        setenv("LD_PRELOAD", library.c_str(), 1);
        if (!fault.empty())
            setenv("MACINC_FAULT", fault.c_str(), 1);
        if (!log.empty())
            setenv("MACINC_FAULT_LOG", log.c_str(), 1);
    };
}
#endif

// Runs the tool in dir held up between its read and its rename, as by a
// slow disk or network: the fault library at library makes the temporary
// file's sync, the first fsync, wait hold_ms. meanwhile is called once the
// run waits there.
inline result run_held_before_rename(const std::string &dir, const std::string &library,
                                     long hold_ms, const std::function<void()> &meanwhile)
{
    scratch logs;
    std::string log = logs.at("calls");
    child held = start(dir, {}, [&] {
        setenv("LD_PRELOAD", library.c_str(), 1);
        setenv("MACINC_FAULT", ("fsync:1:" + std::to_string(hold_ms) + "ms").c_str(), 1);
        setenv("MACINC_FAULT_LOG", log.c_str(), 1);
    });
    for (int i = 0; i < 2000 && read_file(log).value_or("").find("fsync ") == std::string::npos;
         ++i)
        usleep(10000);
    meanwhile();
    return finish(held);
}

// Another writer's counter put in place meanwhile is not overwritten.
inline void replace_counter_in(const std::string &dir)
{
    write_file(dir + "/other", "00163E00AAAA");
    rename((dir + "/other").c_str(), (dir + "/MAC.DAT").c_str());
}
