// End-to-end: who may take the locks, and what no other program can do to
// them: read locks of strangers, lock files of other users, and the bits
// and access control list of a new lock file.
#include "harness.h"

#include <set>
#include <sys/inotify.h>
#include <sys/xattr.h>

namespace {

const uid_t nobody = 65534;
const std::string seed = "123456789AFF\r\n";
const std::string next = "123456789B00";

std::string acl_of(const std::string &path)
{
    std::string text;
    FILE *p = popen(("getfacl -cp '" + path + "' 2> /dev/null").c_str(), "r");
    if (p) {
        text = rest_of(p);
        pclose(p);
    }
    return text;
}

mode_t mode_of(const std::string &path)
{
    struct stat st = {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

struct read_lock_case {
    std::string name, file;
    off_t start, len;
    int status;
    std::string err;
};

// A reader may lock what it reads, and is never in the way: a read lock on
// the counter, even on the whole file, only makes the run go by the lock
// file alone. A read lock on the lock file, whose bits let only the
// counter's writers open it, is waited for a few seconds, and then the run
// gives up with a message, rather than stall every station for as long as
// the holder wants.
TEST(Locks, ReadLocksOfOtherProgramsStallNoRunForLong)
{
    SKIP_UNDER_WINE("fcntl locks of the POSIX side");
    const read_lock_case cases[] = {
        {"the address read-locked", "MAC.DAT", 0, 12, 0, ""},
        {"the whole counter read-locked", "MAC.DAT", 0, 0, 0, ""},
        {"the lock file read-locked", "MAC.DAT.lock", 0, 0, 71,
         "macinc: MAC.DAT: another program holds a read lock on MAC.DAT.lock; not locked\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scratch s;
        write_file(s.at("MAC.DAT"), seed);
        write_file(s.at("MAC.DAT.lock"), "");
        pid_t holder = hold_lock_on(s.at(c.file), F_RDLCK, c.start, c.len);
        time_t started = time(nullptr);
        result r = run(s.dir);
        kill_holder(holder);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_LE(time(nullptr) - started, c.status ? 8 : 1);
        EXPECT_EQ(read_file(s.at("MAC.DAT")), c.status ? seed : next);
    }
}

// While anyone who may read the counter holds a read lock on all of it,
// runs go on at full pace, every one of them 0, and still take turns: the
// count is exact. As root and as a reader who may not write the counter.
TEST(Locks, AReaderOfTheCounterNeverStopsTheLine)
{
    SKIP_UNDER_WINE("fcntl locks of the POSIX side");
    const int workers = 4, runs_each = 50;
    scratch s;
    write_file(s.at("MAC.DAT"), "000000000000");
    chmod(s.at("MAC.DAT").c_str(), 0644);
    // Each run replaces the counter, so the reader locks the newest one
    // again and again.
    pid_t reader = fork();
    if (reader == 0) {
        drop_privileges();
        for (;;) {
            int fd = open(s.at("MAC.DAT").c_str(), O_RDONLY);
            struct flock whole = {};
            whole.l_type = F_RDLCK;
            if (fd >= 0 && fcntl(fd, F_SETLK, &whole) == 0)
                usleep(2000);
            close(fd);
        }
    }
    int failed = failed_loops(s.dir, workers, runs_each);
    kill_holder(reader);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(read_file(s.at("MAC.DAT")), counted(workers * runs_each));
}

// A reader that locks what it reads, bytes 0 to 11 of the counter, without
// waiting, gets its lock while a run is held inside its own, between its
// read and its rename: the run's lock on the counter lies past the
// address. The run does hold the counter meanwhile, so a lock on all of it
// is refused.
TEST(Locks, AReaderLocksTheAddressWhileARunHoldsTheCounter)
{
    SKIP_UNDER_WINE("fcntl locks of the POSIX side");
    scratch s;
    write_file(s.at("MAC.DAT"), seed);
    auto read_lock = [&](off_t len) {
        int fd = open(s.at("MAC.DAT").c_str(), O_RDONLY);
        struct flock range = {};
        range.l_type = F_RDLCK;
        range.l_len = len;
        int error = fd >= 0 && fcntl(fd, F_OFD_SETLK, &range) == 0 ? 0 : errno;
        close(fd);
        return error;
    };
    int address_refused = -1, whole_refused = -1;
    result r = run_held_before_rename(s.dir, fault_library(), 2000, [&] {
        address_refused = read_lock(12);
        whole_refused = read_lock(0);
    });
    EXPECT_EQ(address_refused, 0) << strerror(address_refused);
    EXPECT_TRUE(whole_refused == EAGAIN || whole_refused == EACCES) << strerror(whole_refused);
    expect_silent(r, 0, s.dir, next);
}

const std::string lost_lock_said =
    "macinc: MAC.DAT: the lock may have been lost while the run went on (the file server dropped "
    "it or was connected to anew, or the lock file was removed): another station may have read "
    "the same address, so this one must not be used\n";

struct removed_lock_case {
    std::string name, fault; // MACINC_FAULT, with @ for the lock file's path
    int status;
    std::string err, counter_after;
};

// While a reader holds a read lock on the counter, a run goes by the lock
// file alone, so a lock file removed under it means another run may have
// come in. Removed before the rename, the run starts again, at most 100
// times, and leaves nothing behind but the counter; removed during the
// rename, the address put in place is not handed out.
TEST(Locks, ALockFileRemovedUnderAReadersLock)
{
    SKIP_UNDER_WINE("fcntl locks of the POSIX side");
    const removed_lock_case cases[] = {
        {"removed before every rename", "fsync:*:unlink @", 71,
         "macinc: MAC.DAT: the lock file keeps being deleted; not locked\n", seed},
        {"removed during the rename", "renameat:1:unlink @", 255, lost_lock_said, next},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scratch s;
        write_file(s.at("MAC.DAT"), seed);
        pid_t reader = hold_lock_on(s.at("MAC.DAT"), F_RDLCK, 0, 0);
        std::string fault = c.fault;
        fault.replace(fault.find('@'), 1, s.at("MAC.DAT.lock"));
        child run = start(s.dir, {}, with_fault(fault));
        result r = finish_in_time(run);
        kill_holder(reader);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file(s.at("MAC.DAT")), c.counter_after);
        EXPECT_EQ(entries(s.dir), std::vector<std::string>{"MAC.DAT"});
    }

    // Removed while the run is held before its rename, and meanwhile
    // another run takes the new lock file and puts its address in place:
    // the run removes its temporary file, waits for the new lock, reads
    // the counter again and puts the address after that one in place.
    scratch s, logs;
    std::string log = logs.at("calls"), lock = s.at("MAC.DAT.lock");
    write_file(s.at("MAC.DAT"), seed);
    pid_t reader = hold_lock_on(s.at("MAC.DAT"), F_RDLCK, 0, 0);
    child held = start(s.dir, {}, with_fault("fsync:1:2000ms", log));
    ASSERT_TRUE(eventually([&] { return !calls_of(log, {"fsync"}).empty(); }));
    unlink(lock.c_str());
    pid_t other = hold_lock(s.dir);
    write_file(s.at("other"), next + "\r\n");
    rename(s.at("other").c_str(), s.at("MAC.DAT").c_str());
    // The run asks for the lock of the new file once it has started again.
    auto asks_again = [&] {
        std::vector<std::string> calls = calls_of(log, {"fsync", "fcntl"});
        auto synced = std::find_if(calls.begin(), calls.end(), [](const std::string &call) {
            return call.rfind("fsync ", 0) == 0;
        });
        return std::find(synced, calls.end(), "fcntl " + lock) != calls.end();
    };
    eventually([&] { return asks_again() || !still_running(held.pid); });
    EXPECT_TRUE(asks_again());
    EXPECT_EQ(entries(s.dir), counter_and_lock);
    kill_holder(other);
    result r = finish_in_time(held);
    kill_holder(reader);
    expect_silent(r, 0, s.dir, "123456789B01");
}

// Keeps a read lock on all of the counter in dir, as a reader of it may:
// on each new counter that a run puts in place, as soon as it is there.
pid_t keep_read_locked(const std::string &dir)
{
    pid_t reader = fork();
    if (reader == 0) {
        drop_privileges();
        std::string counter = dir + "/MAC.DAT";
        for (;;) {
            int fd = open(counter.c_str(), O_RDONLY);
            struct flock whole = {};
            whole.l_type = F_RDLCK;
            struct stat held = {}, named = {};
            if (fd >= 0 && fcntl(fd, F_SETLK, &whole) == 0 && fstat(fd, &held) == 0)
                while (stat(counter.c_str(), &named) == 0 && named.st_ino == held.st_ino)
                    usleep(200);
            else
                usleep(100);
            close(fd);
        }
    }
    return reader;
}

// What one run did: its status, the first line of its message, how many
// temporary files it synced (one for each start), and what it wrote into
// the lock file: the address it put in place.
struct run_seen {
    int status = -1;
    int starts = 0;
    std::string said;
    std::vector<std::string> recorded;
};

// Runs in dir, one after another for the given time, each with the fault
// library recording its calls; what each did goes to results, a line a
// run: its status, its starts, the records it wrote, a bar and its message.
void run_for(const std::string &dir, int seconds, const std::string &results)
{
    scratch logs;
    std::string log = logs.at("calls");
    FILE *out = fopen(results.c_str(), "w");
    if (!out)
        _exit(1);
    for (time_t until = time(nullptr) + seconds; time(nullptr) < until;) {
        unlink(log.c_str());
        child c = start(dir, {}, with_fault("", log));
        result r = finish_in_time(c);
        int starts = 0;
        std::string recorded;
        for (const auto &line : lines_of(log)) {
            if (line.rfind("wrote ", 0) == 0)
                recorded.append(" ").append(line, 6, line.find(' ', 6) - 6);
            starts += line.rfind("fsync ", 0) == 0 && line.find(".macinc-") != std::string::npos;
        }
        fprintf(out, "%d %d%s|%s\n", r.status, starts, recorded.c_str(),
                r.err.substr(0, r.err.find('\n')).c_str());
    }
    fclose(out);
    _exit(0);
}

std::vector<run_seen> runs_seen(const std::string &results)
{
    std::vector<run_seen> seen;
    for (const auto &line : lines_of(results)) {
        run_seen r;
        size_t bar = line.find('|');
        std::vector<std::string> words;
        for (size_t at = 0, end; at < bar; at = end + 1) {
            end = std::min(line.find(' ', at), bar);
            words.push_back(line.substr(at, end - at));
        }
        r.status = std::stoi(words.at(0));
        r.starts = std::stoi(words.at(1));
        r.recorded.assign(words.begin() + 2, words.end());
        r.said = line.substr(bar + 1);
        seen.push_back(r);
    }
    return seen;
}

// A record as a run writes it, as the fault library shows it: twelve
// upper-case hex digits, CR and LF.
bool like_record(const std::string &shown)
{
    return shown.size() == 16 && shown.substr(12) == "\\r\\n" &&
           std::all_of(shown.begin(), shown.begin() + 12,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// What is wrong with what a run did under a deleted lock file: a run gives
// up (71) or skips the address it put in place (255), with a message, or
// ends 0 having recorded the one address it put in place; it starts again
// at most 100 times.
std::string wrong_with(const run_seen &r)
{
    if (r.status != 0 && r.status != 71 && r.status != 255)
        return "ended " + std::to_string(r.status);
    if (r.said.empty() != (r.status == 0))
        return "ended " + std::to_string(r.status) + (r.said.empty() ? " saying nothing" : "");
    if (r.starts > 100)
        return "started " + std::to_string(r.starts) + " times";
    bool one_record = r.recorded.size() == 1 && like_record(r.recorded[0]);
    if (r.status == 0 ? !one_record : !r.recorded.empty())
        return "ended " + std::to_string(r.status) + " and recorded " +
               testing::PrintToString(r.recorded);
    return "";
}

// A reader holds a read lock on the counter, so runs go by the lock file
// alone, and meanwhile someone deletes the lock file again and again, in
// turns of a second fast and slow. Runs may then give up, or put an
// address in place that they must not hand out, as some do where the lock
// file goes during their rename, but none runs on for good, and no address
// goes out twice: each run that ended 0 recorded an address of its own in
// the lock file, and the counter went on by exactly the runs that ended 0
// and those that said their address put in place was not to be used.
TEST(Locks, AReaderAndALockFileDeletedInALoopHandOutNoAddressTwice)
{
    SKIP_UNDER_WINE("fcntl locks of the POSIX side");
    const int workers = 4, seconds = 4;
    scratch s, results;
    write_file(s.at("MAC.DAT"), "000000000000");
    chmod(s.at("MAC.DAT").c_str(), 0644);
    fault_library(); // copied once, before the loops start
    pid_t reader = keep_read_locked(s.dir);
    pid_t deleter = fork();
    if (deleter == 0) {
        for (;;) {
            unlink(s.at("MAC.DAT.lock").c_str());
            usleep(time(nullptr) % 2 ? 100 : 1000);
        }
    }
    std::vector<pid_t> loops;
    for (int w = 0; w < workers; ++w) {
        pid_t loop = fork();
        if (loop == 0)
            run_for(s.dir, seconds, results.at(std::to_string(w)));
        loops.push_back(loop);
    }
    for (pid_t loop : loops)
        EXPECT_EQ(status_of(loop), 0);
    kill_holder(deleter);
    kill_holder(reader);

    std::vector<std::string> wrong, twice;
    std::set<std::string> handed_out;
    int runs = 0, succeeded = 0, skipped = 0, gave_up = 0;
    for (int w = 0; w < workers; ++w)
        for (const auto &r : runs_seen(results.at(std::to_string(w)))) {
            ++runs;
            if (std::string why = wrong_with(r); !why.empty())
                wrong.push_back(why + ": " + r.said);
            for (const auto &address : r.recorded)
                if (r.status == 0 && !handed_out.insert(address).second)
                    twice.push_back(address);
            succeeded += r.status == 0;
            skipped += r.status == 255 && r.said + "\n" == lost_lock_said;
            gave_up += r.status == 71;
        }
    SCOPED_TRACE(std::to_string(runs) + " runs: " + std::to_string(succeeded) + " ended 0, " +
                 std::to_string(skipped) + " skipped the address put in place, " +
                 std::to_string(gave_up) + " gave up");
    wrong.resize(std::min<size_t>(wrong.size(), 5));
    EXPECT_EQ(wrong, std::vector<std::string>{});
    EXPECT_EQ(twice, std::vector<std::string>{});
    EXPECT_EQ(read_file(s.at("MAC.DAT")), counted(succeeded + skipped));
    std::vector<std::string> left = entries(s.dir);
    left.erase(std::remove(left.begin(), left.end(), "MAC.DAT.lock"), left.end());
    EXPECT_EQ(left, std::vector<std::string>{"MAC.DAT"});
    // The deletions fall into renames too, as the load is meant to show.
    EXPECT_GT(skipped, 0);
}

struct let_go_case {
    std::string what, file;
    short type;
    off_t len;
    useconds_t held_us;
};

// A lock let go in time is no reason to give up: a reader's within the
// few seconds it is waited for, and another run's however long it is held,
// as long as a board may take to program.
TEST(Locks, ALockLetGoIsWaitedFor)
{
    SKIP_UNDER_WINE("fcntl locks of the POSIX side");
    const let_go_case cases[] = {
        {"a read lock on the counter, let go soon", "MAC.DAT", F_RDLCK, 0, 500000},
        {"another run's lock, held past half a minute", "MAC.DAT.lock", F_WRLCK, 1, 33000000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        scratch s;
        write_file(s.at("MAC.DAT"), seed);
        pid_t holder = hold_lock_on(s.at(c.file), c.type, 0, c.len);
        child run = start(s.dir);
        usleep(c.held_us);
        kill_holder(holder);
        expect_silent(finish(run), 0, s.dir, next);
    }
}

// A holder that turns its write lock into a read lock is no run, and a
// reader is waited for only a few seconds: the waiting run notices within
// a second, rather than wait for as long as the holder keeps it.
TEST(Locks, AWriteLockTurnedIntoAReadLockIsNoticed)
{
    scratch s;
    write_file(s.at("MAC.DAT"), seed);
    write_file(s.at("MAC.DAT.lock"), "");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        int fd = open(s.at("MAC.DAT.lock").c_str(), O_RDWR);
        struct flock range = {};
        range.l_type = F_WRLCK;
        range.l_len = 1;
        if (fd < 0 || fcntl(fd, F_OFD_SETLK, &range) != 0)
            _exit(1);
        write(ready[1], "x", 1);
        sleep(1);
        range.l_type = F_RDLCK;
        fcntl(fd, F_OFD_SETLK, &range);
        sleep(20);
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    time_t started = time(nullptr);
    result r = run(s.dir);
    kill_holder(holder);
    EXPECT_EQ(r.status, 71);
    EXPECT_EQ(r.err,
              "macinc: MAC.DAT: another program holds a read lock on MAC.DAT.lock; not locked\n");
    EXPECT_LE(time(nullptr) - started, 10);
    EXPECT_EQ(read_file(s.at("MAC.DAT")), seed);
}

struct bits_case {
    mode_t counter, lock;
};

// A new lock file may be opened by exactly those who may write the
// counter: with its writers' classes, and its ACL's write entries, so that
// a user who may only read the counter cannot take a lock on it.
TEST(LockFile, MadeForTheCountersWritersOnly)
{
    SKIP_UNDER_WINE("permission bits of the POSIX side");
    const bits_case cases[] = {
        {0644, 0600}, {0664, 0660}, {0666, 0666}, {0640, 0600}, {0600, 0600}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.counter);
        scratch s;
        write_file(s.at("MAC.DAT"), seed);
        chmod(s.at("MAC.DAT").c_str(), c.counter);
        expect_silent(run(s.dir, {}, [] { umask(0); }), 0, s.dir, next);
        EXPECT_EQ(mode_of(s.at("MAC.DAT.lock")), c.lock);
    }
    scratch s;
    write_file(s.at("MAC.DAT"), seed);
    chmod(s.at("MAC.DAT").c_str(), 0640);
    ASSERT_EQ(system(("setfacl -m u:nobody:rw,g:nogroup:r '" + s.at("MAC.DAT") + "'").c_str()), 0);
    expect_silent(run(s.dir), 0, s.dir, next);
    std::string acl = acl_of(s.at("MAC.DAT.lock"));
    EXPECT_NE(acl.find("user:nobody:rw-"), std::string::npos) << acl;
    EXPECT_NE(acl.find("group:nogroup:---"), std::string::npos) << acl;

    // An entry taken off the counter goes from the lock file with the next
    // run, though the bits stay as they were: whoever it let in could
    // otherwise still steer the counter through the record.
    ASSERT_EQ(system(("setfacl -x u:nobody '" + s.at("MAC.DAT") + "'").c_str()), 0);
    expect_silent(run(s.dir), 0, s.dir, "123456789B01");
    acl = acl_of(s.at("MAC.DAT.lock"));
    EXPECT_EQ(acl.find("user:nobody"), std::string::npos) << acl;
    EXPECT_NE(acl.find("group:nogroup:---"), std::string::npos) << acl;
}

// A run that starts again makes a new lock file with the counter's access
// control list as it is by then. A reader's lock on the counter makes the
// run go by the lock file alone; the first pass reads the counter's list,
// to bring the old lock file to it; while the run is held before its
// rename the list changes and the lock file is removed, so the run starts
// again and makes a new one, opening the counter once more, as like as not
// under the same descriptor number as the first pass read it through.
TEST(LockFile, MadeAgainOnAStartAgainWithTheCountersListAsItIsThen)
{
    SKIP_UNDER_WINE("ACLs of the POSIX side");
    scratch s, logs;
    std::string counter = s.at("MAC.DAT"), lock = s.at("MAC.DAT.lock"), log = logs.at("calls");
    write_file(counter, seed);
    chmod(counter.c_str(), 0664);
    write_file(lock, "");
    chmod(lock.c_str(), 0660);
    if (system(("setfacl -m u:bin:rw '" + counter + "' 2> /dev/null").c_str()) != 0)
        GTEST_SKIP() << "not shown without setfacl and a file system with access control lists";
    pid_t reader = hold_lock_on(counter, F_RDLCK, 0x7FFFFFFF, 1);
    child held = start(s.dir, {}, with_fault("fsync:1:2000ms", log));
    bool synced = eventually([&] { return !calls_of(log, {"fsync"}).empty(); });
    EXPECT_EQ(system(("setfacl -x u:bin -m u:daemon:rw '" + counter + "'").c_str()), 0);
    unlink(lock.c_str());
    result r = finish_in_time(held);
    kill_holder(reader);
    ASSERT_TRUE(synced) << "the run never synced its temporary file";
    std::vector<std::string> synced_temps = calls_of(log, {"fsync"});
    EXPECT_EQ(std::count_if(synced_temps.begin(), synced_temps.end(),
                            [](const std::string &call) {
                                return call.find(".macinc-") != std::string::npos;
                            }),
              2)
        << "the run did not start again once: " << testing::PrintToString(synced_temps);
    expect_silent(r, 0, s.dir, next);
    std::string acl = acl_of(lock);
    EXPECT_NE(acl.find("user:daemon:rw-"), std::string::npos) << acl;
    EXPECT_EQ(acl.find("user:bin:"), std::string::npos) << acl;
}

// A lock file left with wider bits is narrowed by a run that owns it.
TEST(LockFile, AnOldWideLockFileIsNarrowed)
{
    SKIP_UNDER_WINE("permission bits of the POSIX side");
    scratch s;
    write_file(s.at("MAC.DAT"), seed);
    chmod(s.at("MAC.DAT").c_str(), 0644);
    write_file(s.at("MAC.DAT.lock"), "");
    chmod(s.at("MAC.DAT.lock").c_str(), 0644);
    expect_silent(run(s.dir), 0, s.dir, next);
    EXPECT_EQ(mode_of(s.at("MAC.DAT.lock")), 0600u);
}

struct owner_case {
    std::string name;
    mode_t dir_mode;
    uid_t owner; // of the lock file, or of .last
    gid_t group;
    mode_t counter_mode;
    gid_t counter_group;
    int status;
    std::string err;
    std::string members = ""; // of the station group, as the user database lists them
    bool block_end = false;   // the file is MAC.DAT.last, else the lock file
    uid_t counter_owner = 0;
    bool as_nobody = false; // the run's user, else root
    mode_t mode = 0644;
    std::string dir_acl = ""; // entries of the folder's access ACL, as setfacl -m takes them
};

// A file beside the counter that a run goes by can be removed or replaced
// by its owner at will, and with it the exclusion or the record: it is
// trusted only from a user who may replace the counter anyway, or who is
// now a member of the counter's group where that group may write it.
// Its group tells nothing: anyone can give a file of theirs a group they
// are not in, in a setgid folder of that group, and a user taken out of
// the group keeps their files.
TEST(LockFile, OfAnotherUserIsNotTrusted)
{
    NEEDS_ROOT("to make files of another user");
    SKIP_UNDER_WINE("owners of the POSIX side");
    const gid_t station_group = user_database::station_group;
    const std::string untrusted = "macinc: MAC.DAT: MAC.DAT.lock belongs to another user, so it is "
                                  "not trusted; remove it while no run is going on\n";
    const owner_case cases[] = {
        {"nobody's, in a sticky directory", 01777, nobody, nobody, 0644, 0, 73, untrusted},
        {"a stranger's, of the counter's group, in a sticky folder", 01777, nobody, station_group,
         0664, station_group, 73, untrusted},
        {"a stranger's, of the counter's group, in a setgid folder that others may write", 03777,
         nobody, station_group, 0664, station_group, 73, untrusted},
        {"a member's, in a setgid folder of the group", 02775, nobody, station_group, 0664,
         station_group, 0, "", "nobody"},
        {"a former member's", 02775, nobody, station_group, 0664, station_group, 73, untrusted,
         "root"},
        // The folder's ACL lets another group make files there, which the
        // setgid bit gives the counter's group.
        {"of another group's member whom the folder's ACL lets write, in a setgid folder", 02775,
         nobody, station_group, 0664, station_group, 73, untrusted, "", false, 0, false, 0644,
         "g:" + std::to_string(nobody) + ":rwx"},
        {"a group writer's", 0775, nobody, station_group, 0664, station_group, 0, "",
         "root,nobody"},
        {"a member's by their own group", 0775, nobody, nobody, 0664, nobody, 0, ""},
        // A group that may only read the counter could remove the lock file,
        // and the exclusion with it.
        {"a group reader's", 0775, nobody, station_group, 0644, station_group, 73, untrusted,
         "nobody"},
        {"root's, beside a user's counter, for that user's run", 0777, 0, 0, 0644, nobody, 0, "",
         "", false, nobody, true, 0666},
        {"a stranger's .last, of the counter's group, in a sticky folder", 01777, nobody,
         station_group, 0664, station_group, 73,
         "macinc: MAC.DAT.last: belongs to another user, so it is not trusted\n", "", true},
        {"a member's .last", 02775, nobody, station_group, 0664, station_group, 0, "", "nobody",
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scratch s;
        std::string dir = s.at("station"),
                    file = dir + (c.block_end ? "/MAC.DAT.last" : "/MAC.DAT.lock");
        mkdir(dir.c_str(), c.dir_mode);
        chmod(dir.c_str(), c.dir_mode);
        if (!c.dir_acl.empty()) {
            ASSERT_EQ(system(("setfacl -m " + c.dir_acl + " '" + dir + "'").c_str()), 0);
        }
        write_file(dir + "/MAC.DAT", seed);
        chown((dir + "/MAC.DAT").c_str(), c.counter_owner, c.counter_group);
        chmod((dir + "/MAC.DAT").c_str(), c.counter_mode);
        write_file(file, c.block_end ? "FFFFFFFFFFFF" : "");
        chown(file.c_str(), c.owner, c.group);
        chmod(file.c_str(), c.mode);
        user_database users(c.members);
        result r = run(dir, {}, [&] {
            users.enter();
            if (c.as_nobody)
                drop_privileges();
        });
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file(dir + "/MAC.DAT"), c.status ? seed : next);
        // A refused run removes the lock file that it made.
        std::vector<std::string> left = counter_and_lock;
        if (c.block_end && c.status)
            left = {"MAC.DAT", "MAC.DAT.last"};
        else if (c.block_end)
            left = {"MAC.DAT", "MAC.DAT.last", "MAC.DAT.lock"};
        EXPECT_EQ(entries(dir), left);
    }
}

// A lock file made while the counter had other writers is brought to the
// counter's writers, wider or narrower, by a run of root or of its owner:
// root's own, and a member's, made when the counter was that member's
// alone, which root's run gives to the others. Until then a writer who may
// not open it is told which file stands in the way and what to do, and
// nothing changes. The members are listed in the group, as at a station.
TEST(LockFile, FollowsTheCountersWriters)
{
    NEEDS_ROOT("to run as another user");
    SKIP_UNDER_WINE("permission bits of the POSIX side");
    const gid_t station_group = user_database::station_group;
    const user_database users("nobody,macinc-member");
    auto as_root = [&] {
        users.enter();
    };
    auto member = [&](uid_t uid) {
        return [&, uid] {
            users.enter();
            gid_t groups[] = {station_group};
            if (setgroups(1, groups) != 0 || setgid(nobody) != 0 || setuid(uid) != 0)
                _exit(125);
        };
    };
    const struct {
        std::string what;
        uid_t maker, other; // the lock file's owner, and the writer it shuts out
    } cases[] = {
        {"root's own", 0, nobody},
        {"a member's own", nobody, 1234},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        scratch s;
        std::string dir = s.at("station"), counter = dir + "/MAC.DAT";
        make_station(dir, 02775, station_group, seed, c.maker, 0644);
        if (c.maker == 0)
            chown(counter.c_str(), 0, 0); // root's own
        // The maker's run on a counter of its own.
        ASSERT_EQ(run(dir, {}, c.maker ? member(c.maker) : std::function<void()>(as_root)).status,
                  0);
        EXPECT_EQ(mode_of(dir + "/MAC.DAT.lock"), 0600u);

        // The engineer opens the counter to the group.
        chown(counter.c_str(), c.maker, station_group);
        chmod(counter.c_str(), 0664);
        result r = run(dir, {}, member(c.other));
        EXPECT_EQ(r.status, 73);
        EXPECT_EQ(r.err,
                  "macinc: MAC.DAT: MAC.DAT.lock may not be opened by this user; a run of root "
                  "or of its owner gives it to the counter's writers, or remove it while no "
                  "run is going on\n");
        EXPECT_EQ(read_file(counter), next);

        ASSERT_EQ(run(dir, {}, as_root).status, 0);
        EXPECT_EQ(mode_of(dir + "/MAC.DAT.lock"), 0660u);
        r = run(dir, {}, member(c.other));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(counter), "123456789B02");

        EXPECT_EQ(entries(dir), counter_and_lock);
        // And narrower again, once the group may only read: root's own only,
        // since a member's lock file is trusted only while the group may
        // write the counter, which now belongs to the member who ran last.
        if (c.maker != 0)
            continue;
        chmod(counter.c_str(), 0644);
        ASSERT_EQ(run(dir, {}, as_root).status, 0);
        EXPECT_EQ(mode_of(dir + "/MAC.DAT.lock"), 0600u);
        EXPECT_EQ(entries(dir), counter_and_lock);
    }
}

// Root advances a counter that nobody may write. The lock file it leaves
// is its owner's alone rather than nobody's, so that once the counter may
// be written again the owner's run opens it and gives it back to the
// writers: here the member who made it, or the counter's owner, whom
// root's run gave a lock file it made. So too where the counter has an
// access control list, which, cut to its write entries, takes every bit
// off the new lock file as it is given: the owner's are set again after.
TEST(LockFile, OfACounterNobodyMayWriteStaysItsOwners)
{
    NEEDS_ROOT("to run as another user");
    SKIP_UNDER_WINE("permission bits of the POSIX side");
    const gid_t station_group = 4242;
    auto member = [](uid_t uid) {
        return [uid] {
            gid_t groups[] = {station_group};
            if (setgroups(1, groups) != 0 || setgid(nobody) != 0 || setuid(uid) != 0)
                _exit(125);
        };
    };
    // Once made by one member, the next run is another member's, whom a
    // lock file left to its owner would shut out.
    const struct {
        std::string what;
        bool made_by_member;
        std::string acl; // entries of the counter's ACL, as setfacl -m takes them
        mode_t left;     // the lock file's bits after root's run
    } cases[] = {
        {"made by a member", true, "", 0660},
        {"made by root", false, "", 0600},
        {"made by root, the counter with an access control list", false, "u:bin:r", 0600},
    };
    std::string skipped;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        scratch s;
        std::string dir = s.at("station"), counter = dir + "/MAC.DAT";
        make_station(dir, 02775, station_group, seed, nobody, 0664);
        if (c.made_by_member) {
            ASSERT_EQ(run(dir, {}, member(nobody)).status, 0);
        }
        chmod(counter.c_str(), 0444); // the line is stopped, but root's station goes on
        if (!c.acl.empty() &&
            system(("setfacl -m " + c.acl + " '" + counter + "' 2> /dev/null").c_str()) != 0) {
            skipped += " (" + c.what + ")";
            continue;
        }
        ASSERT_EQ(run(dir).status, 0);
        EXPECT_EQ(mode_of(dir + "/MAC.DAT.lock"), c.left); // still its owner's
        chmod(counter.c_str(), 0664);                      // and the line goes on
        result r = run(dir, {}, member(c.made_by_member ? 1234 : nobody));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(mode_of(dir + "/MAC.DAT.lock"), 0660u);
        EXPECT_EQ(entries(dir), counter_and_lock);
    }
    if (!skipped.empty())
        GTEST_SKIP() << "the other cases ran; not shown without setfacl and a file system with "
                        "access control lists:"
                     << skipped;
}

// A user whom an ACL lets write the counter, but who is not of its group,
// could only replace it with a file of another group, which would lock
// the counter's own group out: refused, and nothing is left behind.
TEST(Users, AWriterByAclOutsideTheCountersGroup)
{
    NEEDS_ROOT("to run as a user that an ACL names");
    SKIP_UNDER_WINE("ACLs of the POSIX side");
    scratch s;
    std::string dir = s.at("station");
    mkdir(dir.c_str(), 0755);
    write_file(dir + "/MAC.DAT", seed);
    chmod((dir + "/MAC.DAT").c_str(), 0644);
    ASSERT_EQ(system(("setfacl -m u:nobody:rwx '" + dir + "' && setfacl -m u:nobody:rw '" + dir +
                      "/MAC.DAT'")
                         .c_str()),
              0);
    result r = run(dir, {}, drop_privileges);
    EXPECT_EQ(r.status, 73);
    EXPECT_NE(r.err.find("Operation not permitted"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir + "/MAC.DAT"), seed);
    EXPECT_EQ(entries(dir), std::vector<std::string>{"MAC.DAT"});
}

// A default ACL of the directory would give the replacement, or a new lock
// file, access that the counter never had: they get exactly the counter's,
// no more, for the lock file its writers' only.
TEST(Keeps, NoAccessInheritedFromTheDirectory)
{
    SKIP_UNDER_WINE("ACLs of the POSIX side");
    scratch s;
    write_file(s.at("MAC.DAT"), seed);
    chmod(s.at("MAC.DAT").c_str(), 0664);
    ASSERT_EQ(system(("setfacl -d -m u:nobody:rw '" + s.dir + "'").c_str()), 0);
    expect_silent(run(s.dir), 0, s.dir, next);
    for (const char *name : {"MAC.DAT", "MAC.DAT.lock"}) {
        std::string acl = acl_of(s.at(name));
        EXPECT_EQ(acl.find("nobody"), std::string::npos) << name << ": " << acl;
    }
    EXPECT_EQ(mode_of(s.at("MAC.DAT")), 0664u);
    EXPECT_EQ(mode_of(s.at("MAC.DAT.lock")), 0660u);
}

// Nor for a moment: a user whom the directory's default ACL names, but the
// counter's permissions shut out, watches the folder and tries to open
// every new file for writing as soon as it appears, as one would who means
// to write an old address back into the next counter. Not one open
// succeeds.
TEST(Keeps, NoInheritedAccessEvenForAMoment)
{
    NEEDS_ROOT("to watch as a user that the default ACL names");
    SKIP_UNDER_WINE("ACLs of the POSIX side");
    scratch s;
    write_file(s.at("MAC.DAT"), "000000000000");
    chmod(s.at("MAC.DAT").c_str(), 0664);
    ASSERT_EQ(system(("setfacl -d -m u:nobody:rw '" + s.dir + "'").c_str()), 0);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t watcher = fork();
    if (watcher == 0) {
        drop_privileges();
        int in = inotify_init1(IN_NONBLOCK);
        if (in < 0 || inotify_add_watch(in, s.dir.c_str(), IN_CREATE) < 0)
            _exit(1);
        alignas(struct inotify_event) char events[4096];
        for (;;) {
            ssize_t n = read(in, events, sizeof events);
            for (ssize_t at = 0; at < n;) {
                const auto *e = reinterpret_cast<const struct inotify_event *>(events + at);
                std::string path = s.at(e->name);
                // Busy, for as long as the file may stand there.
                for (int tries = 0; tries < 20000; ++tries) {
                    int fd = open(path.c_str(), O_RDWR | O_NONBLOCK);
                    if (fd >= 0) {
                        write(report[1], e->name, strlen(e->name));
                        write(report[1], "\n", 1);
                        close(fd);
                        break;
                    }
                    if (errno == ENOENT)
                        break;
                }
                at += sizeof *e + e->len;
            }
        }
    }
    close(report[1]);
    for (int i = 0; i < 60; ++i)
        ASSERT_EQ(run(s.dir).status, 0);
    kill_holder(watcher);
    FILE *opened = fdopen(report[0], "r");
    EXPECT_EQ(rest_of(opened), "");
    fclose(opened);
    EXPECT_EQ(read_file(s.at("MAC.DAT")), "00000000003C");
}

// A FIFO put in the counter's place while a run waits for the lock stalls
// nothing: the run refuses it once it holds the lock, at once.
TEST(Counter, SwappedForAFifoUnderTheLockIsRefused)
{
    SKIP_UNDER_WINE("FIFOs of the POSIX side");
    scratch s;
    write_file(s.at("MAC.DAT"), seed);
    write_file(s.at("MAC.DAT.lock"), "");
    chmod(s.at("MAC.DAT.lock").c_str(), 0600);
    pid_t holder = hold_lock(s.dir);
    scratch logs;
    child c = start(s.dir, {}, with_fault("", logs.at("calls")));
    // Past the checks of the name: the run asks for the lock.
    ASSERT_TRUE(eventually([&] { return !calls_of(logs.at("calls"), {"fcntl"}).empty(); }));
    ASSERT_EQ(mkfifo(s.at("fifo").c_str(), 0644), 0);
    ASSERT_EQ(rename(s.at("fifo").c_str(), s.at("MAC.DAT").c_str()), 0);
    time_t started = time(nullptr);
    kill_holder(holder);
    result r = finish(c);
    EXPECT_EQ(r.status, 66);
    EXPECT_EQ(r.err, "macinc: MAC.DAT: not a regular file\n");
    EXPECT_LE(time(nullptr) - started, 2);
}

// Whether some process waits for a lock on the file at path.
bool lock_waited_for(const std::string &path)
{
    struct stat st = {};
    stat(path.c_str(), &st);
    char inode[32];
    snprintf(inode, sizeof inode, ":%llu ", (unsigned long long)st.st_ino);
    for (const auto &line : lines_of("/proc/locks"))
        if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos)
            return true;
    return false;
}

// Runs that came in through other lock files, as while someone deletes
// the lock file under a busy line, can replace the counter again and again
// while a run waits for its lock: each time a new counter is in place and
// locked before the waiting run wakes. The run loses those turns, and then
// reads the last counter, however many went before it.
TEST(Counter, ReplacedByOtherRunsManyTimesInARowIsWaitedThrough)
{
    SKIP_UNDER_WINE("fcntl locks of the POSIX side");
    const int turns = 150;
    scratch s;
    write_file(s.at("MAC.DAT"), counted(0));
    pid_t holder = hold_lock_on(s.at("MAC.DAT"), F_WRLCK, 0x7FFFFFFF, 1);
    child c = start(s.dir);
    auto run_waits = [&] {
        return eventually(
                   [&] { return lock_waited_for(s.at("MAC.DAT")) || !still_running(c.pid); }) &&
               still_running(c.pid);
    };
    int turn = 0;
    while (turn < turns && run_waits()) {
        write_file(s.at("other"), counted(++turn));
        pid_t next_holder = hold_lock_on(s.at("other"), F_WRLCK, 0x7FFFFFFF, 1);
        ASSERT_EQ(rename(s.at("other").c_str(), s.at("MAC.DAT").c_str()), 0);
        kill_holder(holder);
        holder = next_holder;
    }
    EXPECT_TRUE(run_waits());
    kill_holder(holder);
    result r = finish_in_time(c);
    EXPECT_EQ(turn, turns) << "the run stopped waiting";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(s.at("MAC.DAT")), counted(turns + 1));
}

} // namespace
