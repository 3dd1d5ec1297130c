// End-to-end: the real binary where calls fail, signals and limits arrive,
// other users share the counter, and on real file systems. Calls are made
// to fail or wait by a preloaded library (fault_inject.cpp), which also
// records which file each call went to.
#include "harness.h"

#include <chrono>
#include <sys/resource.h>

#include <sys/xattr.h>

namespace {

const uid_t nobody = 65534;
const gid_t station_group = 4242; // of no user's own
const std::string seed = "123456789AFF\r\n";
const std::string next = "123456789B00";

// The same, with every file system passed off as NFS.
std::function<void()> as_nfs(const std::string &fault, const std::string &log = "")
{
    auto preload = with_fault(fault, log);
    return [=] {
        preload();
        setenv("MACINC_FAKE_SHARE", "nfs", 1);
    };
}

// Whether a logged line is the one wanted, where each 'X' in wanted may
// stand for any character (the random part of a temporary name).
bool like(const std::string &line, const std::string &wanted)
{
    return line.size() == wanted.size() &&
           std::equal(line.begin(), line.end(), wanted.begin(),
                      [](char l, char w) { return w == 'X' || l == w; });
}

void expect_lines_like(const std::vector<std::string> &lines,
                       const std::vector<std::string> &wanted)
{
    ASSERT_EQ(lines.size(), wanted.size()) << testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(like(lines[i], wanted[i])) << lines[i] << " is not like " << wanted[i];
}

struct fault_case {
    std::string fault;     // MACINC_FAULT
    std::string failed_on; // the file the failing call must have worked on, in the station
    int status;
    std::string err;
    std::string counter_after;
    bool on_nfs = false;   // the run takes every file system for NFS
    std::string last = ""; // MAC.DAT.last, where there is one
};

// Between its read and its rename a run may be held up, and meanwhile
// another writer put a counter of its own in place, or someone delete the
// lock file and another run take a new one. The run overwrites nothing it
// did not read, and no address goes out twice: the counter's own lock
// keeps the second run waiting.
TEST(Faults, WhatChangesBeforeTheRenameIsNoticed)
{
    scratch s;
    write_file(s.at("MAC.DAT"), seed);
    result r =
        run_held_before_rename(s.dir, fault_library(), 2000, [&] { replace_counter_in(s.dir); });
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "macinc: MAC.DAT: was replaced while this run held the lock; the address "
                     "is not handed out\n");
    EXPECT_EQ(read_file(s.at("MAC.DAT")), "00163E00AAAA");
    EXPECT_EQ(entries(s.dir), counter_and_lock);

    write_file(s.at("MAC.DAT"), seed);
    r = run_held_before_rename(s.dir, fault_library(), 2000, [&] {
        unlink(s.at("MAC.DAT.lock").c_str());
        EXPECT_EQ(run(s.dir).status, 0);
    });
    expect_silent(r, 0, s.dir, "123456789B01");

    // On NFS the counter is not locked: a lock file made anew meanwhile,
    // perhaps with the number of the one held, sends the run back to the
    // lock, and it goes on after the other run. (Its first sync is the
    // lock file's, right after the lock.) The counter is set back on
    // purpose, so its lock file goes with it.
    unlink(s.at("MAC.DAT.lock").c_str());
    write_file(s.at("MAC.DAT"), seed);
    scratch logs;
    child held = start(s.dir, {}, as_nfs("fsync:2:2000ms", logs.at("calls")));
    ASSERT_TRUE(eventually([&] { return calls_of(logs.at("calls"), {"fsync"}).size() == 2; }));
    unlink(s.at("MAC.DAT.lock").c_str());
    EXPECT_EQ(run(s.dir, {}, as_nfs("")).status, 0);
    expect_silent(finish_in_time(held), 0, s.dir, "123456789B01");
}

// One call fails at each step of the write-out. Until the rename, the old
// address stays and the temporary file goes; after it, the new address is
// in place, and the status says it is not known to be durable. A call
// answered "try again" (EAGAIN, or EHOSTDOWN from a soft SMB mount that
// is reconnecting) is made again, and the run goes through. Reads that
// each give a byte, as a file system may, are read on to the end.
TEST(Faults, OneFailingCallAtEachStep)
{
    const fault_case cases[] = {
        {"fcntl:1:ENOLCK", "MAC.DAT.lock", 71,
         "macinc: MAC.DAT: cannot lock MAC.DAT.lock: No locks available\n", seed},
        {"fcntl:2:ENOLCK", "MAC.DAT", 71,
         "macinc: MAC.DAT: cannot lock MAC.DAT: No locks available\n", seed},
        {"fsync:1:EIO", "MAC.DAT.macinc-XXXXXX.tmp", 255, "", seed},
        {"fsync:1:ENOSPC", "MAC.DAT.macinc-XXXXXX.tmp", 255, "", seed},
        {"fsync:1:EAGAIN", "MAC.DAT.macinc-XXXXXX.tmp", 0, "", next},
        {"fsync:1:EHOSTDOWN", "MAC.DAT.macinc-XXXXXX.tmp", 0, "", next},
        {"renameat:1:EIO", "MAC.DAT", 255, "", seed},
        {"renameat:1:EBUSY", "MAC.DAT", 73,
         "macinc: MAC.DAT: cannot be replaced: Device or resource busy\n", seed},
        // An immutable counter on SMB, whose flags the client does not show.
        {"renameat:1:EACCES", "MAC.DAT", 73,
         "macinc: MAC.DAT: cannot be replaced: Permission denied\n", seed},
        {"pread:1:EIO", "MAC.DAT.lock", 71,
         "macinc: MAC.DAT: MAC.DAT.lock cannot be read, as where a share's client lost its lock "
         "on it (the link to the file server down longer than the lease): no address was read; "
         "run again, and should it fail so again on a share, mount the share anew on this "
         "station: Input/output error\n",
         seed},
        {"read:1:EIO", "MAC.DAT", 74, "macinc: MAC.DAT: Input/output error\n", seed},
        // With an end of the block, the first read is of it, before the counter.
        {"read:1:EIO", "MAC.DAT.last", 74, "macinc: MAC.DAT.last: Input/output error\n", seed,
         false, "FFFFFFFFFFFF\r\n"},
        // Every read a byte: .last is still read whole, and the counter too.
        {"read:*:short", "MAC.DAT.last", 69, "macinc: MAC.DAT: the block ends at 00163E0FFFFF\n",
         seed, false, "00163E0FFFFF\r\n"},
        // The address is in place all the same; the record stays as it was.
        {"pwrite:1:EIO", "MAC.DAT.lock", 0, "", next},
        // Releasing the lock, which a share's server is told of (on a local
        // disk the close ends it).
        {"fcntl:3:EIO", "MAC.DAT.lock", 255, "", next, true},
        {"fsync:2:EIO", "", 255, "", next},           // the directory
        {"close:3:EDQUOT", "MAC.DAT", 255, "", next}, // closing the replacement
        // An NFS client that lost a run's lock while the link to the server
        // was down fails the lock file's record at the close, and keeps that
        // error until a sync asks for it: the run says what became of its
        // address, and the next run's sync of the lock file, right after its
        // lock, takes the error, says so, and goes on.
        {"close:3:EIO", "MAC.DAT.lock", 255,
         "macinc: MAC.DAT: MAC.DAT.lock: this run's record did not reach the server, as where "
         "this station's NFS client lost its lock on it (the link to the server down longer "
         "than the lease); the address put in place is skipped, not handed out, and the next "
         "run goes on: Input/output error\n",
         next, true},
        {"fsync:1:EIO", "MAC.DAT.lock", 0,
         "macinc: MAC.DAT: MAC.DAT.lock: an earlier run's record did not reach the server, as "
         "where this station's NFS client lost its lock on it (the link to the server down "
         "longer than the lease); this run holds a lock of its own and goes on: Input/output "
         "error\n",
         next, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault + (c.last.empty() ? "" : ", with a .last"));
        scratch s, logs;
        write_file(s.at("MAC.DAT"), seed);
        if (!c.last.empty())
            write_file(s.at("MAC.DAT.last"), c.last);
        auto preload = c.on_nfs ? as_nfs : with_fault;
        result r = run(s.dir, {}, preload(c.fault, logs.at("calls")));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file(s.at("MAC.DAT")), c.counter_after);
        // A run refused before it wrote anything leaves no lock file either.
        bool refused = c.status == 69 || c.status == 71 || c.status == 74;
        std::vector<std::string> left =
            refused ? std::vector<std::string>{"MAC.DAT"} : counter_and_lock;
        if (!c.last.empty())
            left.push_back("MAC.DAT.last");
        std::sort(left.begin(), left.end());
        EXPECT_EQ(entries(s.dir), left);
        std::string call = c.fault.substr(0, c.fault.find(':'));
        std::string occurrence = c.fault.substr(call.size() + 1);
        size_t nth = occurrence[0] == '*' ? 0 : std::stoul(occurrence) - 1;
        std::vector<std::string> calls = calls_of(logs.at("calls"), {call});
        ASSERT_GT(calls.size(), nth);
        std::string path = c.failed_on.empty() ? s.dir : s.at(c.failed_on);
        EXPECT_TRUE(like(calls[nth], call + " " + path)) << calls[nth];
    }
}

// An extended attribute that cannot be read from the counter or set on the
// replacement refuses the run, rather than give or take access through
// it; the old address stays and the temporary file goes.
TEST(Faults, AnAttributeThatCannotBeKept)
{
    const struct {
        std::string fault, reason;
    } cases[] = {
        // The first three reads are the counter's list and the lock file's,
        // compared before the counter is read, and the directory's default.
        {"fgetxattr:4:EIO", "Input/output error"},
        {"fsetxattr:1:ENOSPC", "No space left on device"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        scratch s;
        write_file(s.at("MAC.DAT"), seed);
        write_file(s.at("MAC.DAT.lock"), ""); // so that no new lock file's calls count
        if (setxattr(s.at("MAC.DAT").c_str(), "user.station", "bench 4", 7, 0) != 0)
            GTEST_SKIP() << "no user attributes here: " << strerror(errno);
        result r = run(s.dir, {}, with_fault(c.fault));
        EXPECT_EQ(r.status, 73);
        EXPECT_EQ(r.err,
                  "macinc: MAC.DAT: cannot keep its attribute user.station: " + c.reason + "\n");
        EXPECT_EQ(read_file(s.at("MAC.DAT")), seed);
        EXPECT_EQ(entries(s.dir), counter_and_lock);
    }
}

struct deletion_case {
    std::string name;
    std::string fault; // deletes the lock file, named from the station
    int status;
    std::string err;
    std::string counter_after;
    std::vector<std::string> left;
    std::optional<size_t> temps_written; // none: not counted
};

// The lock file deleted under the run. After the lock was taken, once or
// on every try: on a local disk the counter's own lock still keeps other
// runs out, so the run goes on with its one temporary file and succeeds.
// While it is being locked, on every try: the run ends with a clear error
// instead of going on for ever, and leaves no temporary file.
TEST(Faults, LockFileDeletedUnderTheRun)
{
    const deletion_case cases[] = {
        {"once, after the lock", "fsync:1:unlink MAC.DAT.lock", 0, "", next, {"MAC.DAT"}, 1},
        {"on every try, after the lock",
         "fsync:*:unlink MAC.DAT.lock",
         0,
         "",
         next,
         {"MAC.DAT"},
         1},
        {"on every try, while it is locked",
         "fcntl:*:unlink MAC.DAT.lock",
         71,
         "macinc: MAC.DAT: MAC.DAT.lock keeps being replaced; not locked\n",
         seed,
         {"MAC.DAT"},
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scratch s, logs;
        write_file(s.at("MAC.DAT"), seed);
        child started = start(s.dir, {}, with_fault(c.fault, logs.at("calls")));
        result r = finish_in_time(started);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file(s.at("MAC.DAT")), c.counter_after);
        EXPECT_EQ(entries(s.dir), c.left);
        std::vector<std::string> synced = calls_of(logs.at("calls"), {"fsync"});
        auto temps = std::count_if(synced.begin(), synced.end(), [&](const std::string &line) {
            return like(line, "fsync " + s.at("MAC.DAT.macinc-XXXXXX.tmp"));
        });
        if (c.temps_written) {
            EXPECT_EQ((size_t)temps, *c.temps_written);
        }
    }
}

// How many statx calls a run made up to its first look at path, by its log.
size_t looks_until(const std::string &log, const std::string &path)
{
    std::vector<std::string> looks = calls_of(log, {"statx"});
    auto first = std::find(looks.begin(), looks.end(), "statx " + path);
    return first == looks.end() ? 0 : (size_t)(first - looks.begin()) + 1;
}

struct swap_case {
    std::string name;
    std::string over; // the station's file that is swapped out
    bool fifo;        // what is swapped in: a FIFO, else a link to a file elsewhere
    int status;
    std::string err;
};

// Someone swaps another file in for the lock file or the end of the block
// right after the run has looked at the name, before it opens it. A link
// to a file elsewhere, one that would pass for the lock file or the end of
// the block, is not followed: the run refuses, and never opens that file,
// let alone locks it, records into it or gives it other bits. A FIFO is
// not waited on: the run refuses at once instead of hanging in the open.
TEST(Faults, AFileSwappedInBetweenTheLookAndTheOpen)
{
    const swap_case cases[] = {
        {"a link for the lock file", "MAC.DAT.lock", false, 73,
         "macinc: MAC.DAT: MAC.DAT.lock is a link, not followed; remove it while no run is going "
         "on\n"},
        {"a link for the end of the block", "MAC.DAT.last", false, 66,
         "macinc: MAC.DAT.last: a link, not followed\n"},
        {"a FIFO for the end of the block", "MAC.DAT.last", true, 66,
         "macinc: MAC.DAT.last: not a regular file\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scratch s, elsewhere, logs;
        write_file(s.at("MAC.DAT"), seed);
        write_file(s.at("MAC.DAT.last"), "12345FFFFFFF\n");
        ASSERT_EQ(run(s.dir).status, 0); // makes the lock file
        ASSERT_EQ(run(s.dir, {}, with_fault("", logs.at("calls"))).status, 0);
        size_t look = looks_until(logs.at("calls"), s.at(c.over));
        ASSERT_GT(look, 0u) << "no look at " << c.over;
        std::string before = read_file(s.at("MAC.DAT")).value_or("");

        // A file of the runner's own, as the lock file or the end of the
        // block could be.
        std::string target = elsewhere.at("target"), swapped = elsewhere.at("swapped");
        write_file(target, "123456789A00\r\n");
        chmod(target.c_str(), 0604);
        struct stat target_st;
        ASSERT_EQ(stat(target.c_str(), &target_st), 0);
        ASSERT_EQ(c.fifo ? mkfifo(swapped.c_str(), 0644) : symlink(target.c_str(), swapped.c_str()),
                  0);

        std::string log = logs.at("swapped");
        auto began = std::chrono::steady_clock::now();
        child started = start(
            s.dir, {},
            with_fault("statx:" + std::to_string(look) + ":swap " + swapped + " " + s.at(c.over),
                       log));
        result r = finish_in_time(started);
        auto took = std::chrono::steady_clock::now() - began;
        EXPECT_LT(took, std::chrono::seconds(5)) << "the run hung";
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file(s.at("MAC.DAT")), before);
        struct stat swapped_st;
        ASSERT_EQ(lstat(s.at(c.over).c_str(), &swapped_st), 0);
        EXPECT_TRUE(c.fifo ? S_ISFIFO(swapped_st.st_mode) : S_ISLNK(swapped_st.st_mode))
            << "nothing was swapped in";

        EXPECT_EQ(read_file(target), "123456789A00\r\n");
        struct stat after;
        ASSERT_EQ(stat(target.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, target_st.st_mode);
        EXPECT_EQ(after.st_uid, target_st.st_uid);
        EXPECT_EQ(after.st_gid, target_st.st_gid);
        std::vector<std::string> to_target;
        for (const auto &line : lines_of(log))
            if (line.find(target) != std::string::npos)
                to_target.push_back(line);
        EXPECT_EQ(to_target, std::vector<std::string>{}) << "the run opened the link's target";
    }
}

// A shell's file-size limit makes the write fail rather than kill the run.
TEST(Faults, FileSizeLimitOfTheShell)
{
    scratch s;
    write_file(s.at("MAC.DAT"), seed);
    result r = run(s.dir, {}, [] {
        execl("/bin/sh", "sh", "-c", "ulimit -f 0; exec \"$0\"", tool.command[0].c_str(), nullptr);
        _exit(127);
    });
    expect_silent(r, 255, s.dir, seed);
}

// A signal that would end the run, arriving while it writes its temporary
// file (whose sync is made to take a second), takes effect once the new
// file is in place: nothing is left behind. SIGPIPE, which a closed pipe
// on stderr would send, does not end the run at all.
TEST(Faults, SignalsDuringTheWriteOut)
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGPIPE}) {
        SCOPED_TRACE(strsignal(sig));
        scratch s;
        write_file(s.at("MAC.DAT"), seed);
        child c = start(s.dir, {}, [fault = with_fault("fsync:1:1000ms")] {
            fault();
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int each = 1; each < NSIG; ++each)
                signal(each, SIG_DFL); // as in a script run in the foreground
            struct rlimit no_core = {0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
        });
        bool writing = eventually([&] {
            std::vector<std::string> names = entries(s.dir);
            return std::any_of(names.begin(), names.end(), [](const std::string &name) {
                return like(name, "MAC.DAT.macinc-XXXXXX.tmp");
            });
        });
        kill(c.pid, sig);
        result r = finish(c);
        ASSERT_TRUE(writing) << "no temporary file was made";
        EXPECT_EQ(r.status, sig == SIGPIPE ? 0 : 128 + sig);
        EXPECT_EQ(r.out + r.err, "");
        EXPECT_EQ(read_file(s.at("MAC.DAT")), next);
        EXPECT_EQ(entries(s.dir), counter_and_lock);
    }
}

// The next run does not wait for the directory sync of the run before.
TEST(Faults, LockReleasedBeforeTheDirectorySync)
{
    scratch s;
    write_file(s.at("MAC.DAT"), seed);
    child slow = start(s.dir, {}, with_fault("fsync:2:2000ms"));
    ASSERT_TRUE(eventually([&] { return read_file(s.at("MAC.DAT")) == next; }));
    result r = run(s.dir);
    EXPECT_TRUE(still_running(slow.pid)) << "the second run waited for the first one's sync";
    expect_silent(r, 0, s.dir, "123456789B01");
    expect_silent(finish(slow), 0, s.dir, "123456789B01");
}

// A member of the counter's group, through a supplementary group, advances
// it; the replacement keeps the group and the bits, so that the next member
// can go on.
TEST(Users, AMemberOfTheCountersGroup)
{
    NEEDS_ROOT("to run as members of a group");
    scratch s;
    std::string dir = s.at("station"), file = dir + "/MAC.DAT";
    make_station(dir, 0775, station_group, seed, 0, 0664);
    for (uid_t member : {nobody, (uid_t)1234}) {
        SCOPED_TRACE(member);
        result r = run(dir, {}, [member] {
            umask(022);
            if (setgroups(1, &station_group) != 0 || setgid(nobody) != 0 || setuid(member) != 0)
                _exit(125);
        });
        EXPECT_EQ(r.status, 0) << r.err;
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, station_group);
        EXPECT_EQ(st.st_mode & 07777, 0664u);
    }
    EXPECT_EQ(read_file(file), std::string("123456789B01"));
    EXPECT_EQ(entries(dir), counter_and_lock);
}

// MAC.DAT links into another directory and the working directory is
// read-only: the temporary file is made, synced and renamed beside the
// target, and that directory is synced.
TEST(Users, ALinkOutOfAReadOnlyWorkingDirectory)
{
    scratch s, logs;
    std::string station = s.at("station"), store = s.at("store");
    mkdir(station.c_str(), 0755);
    mkdir(store.c_str(), 0755);
    write_file(store + "/counter.txt", seed);
    symlink("../store/counter.txt", (station + "/MAC.DAT").c_str());
    if (geteuid() == 0) {
        chown(store.c_str(), nobody, nobody);
        chown((store + "/counter.txt").c_str(), nobody, nobody);
    }
    chmod(station.c_str(), 0555);
    std::string log = logs.at("calls");
    write_file(log, "");
    chmod(log.c_str(), 0666);
    result r = run(station, {}, [fault = with_fault("", log)] {
        fault();
        drop_privileges();
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(store + "/counter.txt"), next);
    EXPECT_EQ(entries(station), std::vector<std::string>{"MAC.DAT"});
    EXPECT_EQ(entries(store), (std::vector<std::string>{"counter.txt", "counter.txt.lock"}));
    expect_lines_like(calls_of(log, {"fsync", "renameat"}),
                      {
                          "fsync " + store + "/counter.txt.macinc-XXXXXX.tmp",
                          "renameat " + store + "/counter.txt",
                          "fsync " + store,
                      });
}

// MAC.DAT links into another directory: a run that fails, or starts
// again, removes its temporary file from beside the target, where it made
// it, and leaves the working directory as it was.
TEST(Faults, ThroughALinkTheTemporaryFileGoesFromBesideTheTarget)
{
    const struct {
        std::string fault;
        int status;
        std::string err, counter_after;
    } cases[] = {
        {"fsync:1:EIO", 255, "", seed},
        {"renameat:1:EBUSY", 73, "macinc: MAC.DAT: cannot be replaced: Device or resource busy\n",
         seed},
        {"fsync:1:unlink ../store/counter.txt.lock", 0, "", next},
    };
    const std::vector<std::string> counter_and_lock = {"counter.txt", "counter.txt.lock"};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        scratch s;
        std::string station = s.at("station"), store = s.at("store");
        mkdir(station.c_str(), 0755);
        mkdir(store.c_str(), 0755);
        write_file(store + "/counter.txt", seed);
        symlink("../store/counter.txt", (station + "/MAC.DAT").c_str());
        result r = run(station, {}, with_fault(c.fault));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file(store + "/counter.txt"), c.counter_after);
        EXPECT_EQ(entries(station), std::vector<std::string>{"MAC.DAT"});
        bool lock_deleted = c.fault.find("unlink") != std::string::npos;
        EXPECT_EQ(entries(store),
                  lock_deleted ? std::vector<std::string>{"counter.txt"} : counter_and_lock);
    }
}

// A file system of the table below, on a loop image or in memory, mounted
// on a point of its own for as long as this lives.
struct file_system {
    std::string name;
    std::string make;  // makes the file system on $image, or "" for none
    std::string mount; // mounts $image (or nothing) on $point
    bool stores_modes;
};

struct mounted {
    std::string point;
    bool ok;
    mounted(const file_system &fs, const scratch &s) : point(s.at("mnt"))
    {
        std::string image = s.at("image");
        mkdir(point.c_str(), 0755);
        std::string vars = "image='" + image + "' point='" + point + "'; ";
        ok = (fs.make.empty() || (truncate_to(image, 320 << 20) &&
                                  system((vars + fs.make + " > /dev/null 2>&1").c_str()) == 0)) &&
             system((vars + fs.mount).c_str()) == 0;
    }
    ~mounted()
    {
        if (ok && system(("umount '" + point + "' || umount -l '" + point + "'").c_str()) != 0)
            ADD_FAILURE() << "could not unmount " << point;
    }
    static bool truncate_to(const std::string &image, off_t size)
    {
        int fd = open(image.c_str(), O_WRONLY | O_CREAT, 0600);
        bool sized = fd >= 0 && ftruncate(fd, size) == 0;
        return close(fd) == 0 && sized;
    }
};

// Four runs in a new station directory on a mounted file system, two by
// root and two by nobody, the first of them making the lock file. They
// advance the counter exactly, leave nothing but the counter and its lock,
// and keep the mode and owner where the file system stores them.
void four_runs(const std::string &dir, bool stores_modes, bool nobody_first)
{
    SCOPED_TRACE(nobody_first ? "nobody first" : "root first");
    std::string file = dir + "/MAC.DAT";
    mkdir(dir.c_str(), 0755);
    write_file(file, seed);
    if (stores_modes) {
        chown(dir.c_str(), nobody, nobody);
        chown(file.c_str(), nobody, nobody);
        chmod(file.c_str(), 0640);
    }
    for (bool as_nobody : {nobody_first, nobody_first, !nobody_first, !nobody_first}) {
        result r = run(dir, {}, as_nobody ? drop_privileges : std::function<void()>{});
        EXPECT_EQ(r.status, 0) << (as_nobody ? "nobody: " : "root: ") << r.err;
    }
    EXPECT_EQ(read_file(file), std::string("123456789B03"));
    EXPECT_EQ(entries(dir), counter_and_lock);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    if (stores_modes) {
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_uid, nobody);
        EXPECT_EQ(st.st_gid, nobody);
    }
}

TEST(FileSystems, RunsAsRootAndAsAnOrdinaryUser)
{
    NEEDS_ROOT("to mount file systems");
    const file_system systems[] = {
        {"tmpfs", "", "mount -t tmpfs -o size=16m tmpfs \"$point\"", true},
        {"ext4", "mkfs.ext4 -q \"$image\"", "mount -o loop \"$image\" \"$point\"", true},
        {"XFS", "mkfs.xfs -q \"$image\"", "mount -o loop \"$image\" \"$point\"", true},
        {"btrfs", "mkfs.btrfs -q \"$image\"", "mount -o loop \"$image\" \"$point\"", true},
        // Neither stores modes; nobody may write, as on a stick or share.
        {"FAT (fusefat)", "mkfs.vfat \"$image\"",
         "fusefat -o rw+,allow_other \"$image\" \"$point\" 2> /dev/null", false},
        {"exFAT (exfat-fuse)", "mkfs.exfat \"$image\"",
         "mount -t exfat-fuse -o loop,allow_other,umask=0 \"$image\" \"$point\" > /dev/null",
         false},
    };
    for (const auto &fs : systems) {
        SCOPED_TRACE(fs.name);
        scratch s;
        mounted m(fs, s);
        ASSERT_TRUE(m.ok) << "cannot mount " << fs.name;
        four_runs(m.point + "/root-first", fs.stores_modes, false);
        four_runs(m.point + "/nobody-first", fs.stores_modes, true);
    }
}

// XFS shut down (as on a failing disk) between the rename and the sync of
// the directory: the run must not report success, since the new address
// may never have reached the disk. The directory's sync alone reports
// nothing there; the file system answers with an error when asked about
// the replacement after it.
TEST(FileSystems, ShutDownAfterTheRenameIsNoSuccess)
{
    NEEDS_ROOT("to mount a file system");
    SKIP_UNDER_WINE("XFS of the POSIX side");
    scratch s;
    file_system xfs = {"XFS", "mkfs.xfs -q \"$image\"", "mount -o loop \"$image\" \"$point\"",
                       true};
    mounted m(xfs, s);
    ASSERT_TRUE(m.ok) << "cannot mount XFS";
    std::string dir = m.point + "/station", log = s.at("calls");
    mkdir(dir.c_str(), 0755);
    write_file(dir + "/MAC.DAT", seed);
    sync();
    // The first fsync is the temporary file's, the second the directory's.
    child c = start(dir, {}, with_fault("fsync:2:1000ms", log));
    bool renamed = eventually([&] { return !calls_of(log, {"renameat"}).empty(); });
    int shut = system(("xfs_io -x -c shutdown '" + m.point + "'").c_str());
    result r = finish(c);
    ASSERT_TRUE(renamed) << "the run never renamed";
    ASSERT_EQ(shut, 0) << "xfs_io could not shut the file system down";
    EXPECT_EQ(r.status, 255) << r.err;
}

// The same on every kernel: the directory's sync goes through, and the
// look at the replacement after it fails, as it does on that XFS where
// the sync itself tells nothing.
TEST(Faults, AReplacementUnreadableAfterTheDirectorySyncIs255)
{
    scratch s, logs;
    write_file(s.at("MAC.DAT"), seed);
    ASSERT_EQ(run(s.dir).status, 0); // so that both runs below find the lock file
    write_file(s.at("MAC.DAT"), seed);
    write_file(s.at("MAC.DAT.lock"), ""); // and go on from the seed
    ASSERT_EQ(run(s.dir, {}, with_fault("", logs.at("calls"))).status, 0);
    // The statx calls up to the first after the second fsync, the directory's.
    size_t fsyncs = 0, looks = 0;
    bool looked_after = false;
    for (const auto &line : calls_of(logs.at("calls"), {"fsync", "statx"})) {
        if (line.rfind("fsync ", 0) == 0)
            ++fsyncs;
        else if (++looks && (looked_after = fsyncs == 2))
            break;
    }
    ASSERT_TRUE(looked_after) << "no look at the replacement after the directory's sync";
    write_file(s.at("MAC.DAT"), seed);
    write_file(s.at("MAC.DAT.lock"), "");
    result r = run(s.dir, {}, with_fault("statx:" + std::to_string(looks) + ":EIO"));
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_EQ(read_file(s.at("MAC.DAT")), next);
}

// On a share the mount's options must be read, or a mount that keeps its
// locks on this machine (NFS with nolock) would pass for one that does
// not: a run that cannot read its mount's line is refused, never taken as
// on a local disk. The library makes the local disk pass for NFS.
TEST(Faults, AShareWhoseMountCannotBeToldIsRefused)
{
    const std::string refused = "macinc: MAC.DAT: its share's mount options cannot be read from "
                                "/proc/self/mountinfo, so a mount that keeps its locks on this "
                                "machine could not be told; not locked\n";
    scratch s;
    write_file(s.at("MAC.DAT"), seed);
    result r = run(s.dir, {}, as_nfs(""));
    EXPECT_EQ(r.status, 0) << r.err;
    r = run(s.dir, {}, as_nfs("fopen:1:EACCES"));
    EXPECT_EQ(r.status, 71);
    EXPECT_EQ(r.err, refused);
    EXPECT_EQ(read_file(s.at("MAC.DAT")), next);

    // A mount whose line is longer than the run reads, by its mount point.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to mount a file system";
    std::string deep = s.dir;
    while (deep.size() < 4080) {
        deep += "/" + std::string(std::min<size_t>(200, 4080 - deep.size()), 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0) << strerror(errno);
    }
    ASSERT_EQ(mount("macinc-test", deep.c_str(), "tmpfs", 0, nullptr), 0) << strerror(errno);
    write_file(deep + "/MAC.DAT", seed);
    r = run(deep, {}, as_nfs(""));
    EXPECT_EQ(r.status, 71);
    EXPECT_EQ(r.err, refused);
    EXPECT_EQ(read_file(deep + "/MAC.DAT"), seed);
    umount(deep.c_str());
}

} // namespace
