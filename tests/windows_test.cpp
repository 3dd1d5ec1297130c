// End-to-end, Windows only: macinc.exe under wine beside another Windows
// program (windows_helper.exe) that holds the counter open, renames its
// folder, sets its DACL or counts its links, and Ctrl+C as a console
// program gets it.
#include "harness.h"

#include <chrono>

namespace {

// Runs the helper in dir; under wine, as the tool is.
child start_helper(const std::string &dir, const std::vector<std::string> &args)
{
    std::vector<std::string> command = tool.command;
    command.back() = MACINC_WINDOWS_HELPER;
    return start(dir, args, {}, command);
}

int run_helper(const std::string &dir, const std::vector<std::string> &args)
{
    child c = start_helper(dir, args);
    return finish(c).status;
}

// Waits until what(), for at most ten seconds.
bool comes_true(const std::function<bool()> &what)
{
    for (int i = 0; i < 1000; ++i) {
        if (what())
            return true;
        usleep(10000);
    }
    return false;
}

// The helper holding file in dir open with the sharing given ("r", "rw",
// "-"), once it says so.
pid_t hold_open(const std::string &dir, const std::string &file, const std::string &sharing)
{
    child c = start_helper(dir, {"hold", file, sharing});
    bool held = comes_true([&] {
        fflush(c.out);
        rewind(c.out);
        return rest_of(c.out).rfind("held", 0) == 0;
    });
    if (!held)
        abort();
    return c.pid;
}

bool has_temporary_file(const std::string &dir)
{
    std::vector<std::string> names = entries(dir);
    return names != counter_and_lock && names.size() == 3;
}

struct interrupt_case {
    std::string where;
    bool in_the_window; // else while waiting for the lock
};

// Ctrl+C ends a run within a second wherever it comes: while it waits for
// the lock at once, in the window between making the temporary file and
// putting it in place once the window is closed. Here the window is held
// open by a reader that does not share deletion, so that the replacement
// waits for it. Nothing is left behind, and the next run gets the lock.
TEST(Windows, CtrlCEndsARunWithinASecond)
{
    const interrupt_case cases[] = {{"in the window", true}, {"waiting for the lock", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.where);
        scratch s;
        write_file(s.at("MAC.DAT"), "0000000000FF\r\n");
        pid_t holder = c.in_the_window ? hold_open(s.dir, "MAC.DAT", "r") : hold_lock(s.dir);
        child cut_short = start(s.dir);
        if (c.in_the_window)
            ASSERT_TRUE(comes_true([&] { return has_temporary_file(s.dir); }));
        else
            usleep(1000000);
        auto interrupted = std::chrono::steady_clock::now();
        kill(cut_short.pid, SIGINT);
        result r = finish(cut_short);
        auto took = std::chrono::steady_clock::now() - interrupted;
        EXPECT_LT(took, std::chrono::seconds(1));
        EXPECT_EQ(r.status, 0x3A); // STATUS_CONTROL_C_EXIT, whose low byte the host sees
        EXPECT_EQ(r.out + r.err, "");
        kill_holder(holder);
        EXPECT_EQ(entries(s.dir), counter_and_lock);
        EXPECT_EQ(read_file(s.at("MAC.DAT")), "0000000000FF\r\n");
        expect_silent(run(s.dir), 0, s.dir, "000000000100");
    }
}

// While a run waits for the lock, its folder cannot be renamed away, so
// that a new folder of the same name cannot take its place: the run
// advances the counter of the folder it found, and only that one.
TEST(Windows, FolderOfAWaitingRunCannotBeRenamed)
{
    scratch s;
    std::string station = s.at("station");
    mkdir(station.c_str(), 0755);
    write_file(station + "/MAC.DAT", "0000000000FF\r\n");
    pid_t holder = hold_lock(station);
    child waiting = start(station);
    usleep(1000000);
    EXPECT_EQ(run_helper(s.dir, {"rename", "station", "moved"}), 1);
    EXPECT_EQ(entries(s.dir), std::vector<std::string>{"station"});
    kill_holder(holder);
    expect_silent(finish(waiting), 0, station, "000000000100");
    // Once the run is over, the folder is free again.
    EXPECT_EQ(run_helper(s.dir, {"rename", "station", "moved"}), 0);
}

struct flush_case {
    std::string which;
    int fsync;                // which flush fails
    std::string after;        // the counter then
    std::string flushed_last; // the file of the last flush
};

// Both flushes are checked: that of the replacement before the rename,
// which leaves the old address, and that of the replacement in its place
// after it, which makes the rename durable. The second failing is status
// 255 with the new address in place: it is skipped rather than handed out
// twice. Wine flushes with fsync, which the fault library fails.
TEST(Windows, AFailedFlushIsStatus255)
{
    const flush_case cases[] = {
        {"before the rename", 1, "0000000000FF\r\n", ""},
        {"after the rename", 2, "000000000100", "MAC.DAT"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.which);
        scratch s, logs;
        write_file(s.at("MAC.DAT"), "0000000000FF\r\n");
        std::string log = logs.at("calls");
        result r = run(s.dir, {}, [&] {
            setenv("LD_PRELOAD", MACINC_FAULT_LIBRARY, 1);
            setenv("MACINC_FAULT", ("fsync:" + std::to_string(c.fsync) + ":EIO").c_str(), 1);
            setenv("MACINC_FAULT_LOG", log.c_str(), 1);
        });
        expect_silent(r, 255, s.dir, c.after);
        std::string calls = read_file(log).value_or("");
        size_t last = calls.rfind("fsync ");
        if (!c.flushed_last.empty()) {
            EXPECT_EQ(calls.substr(last, calls.find('\n', last) - last),
                      "fsync " + s.at(c.flushed_last));
        }
    }
}

// Between its read and its rename a run may be held up (wine syncs with
// fsync, which the fault library holds up), and meanwhile another writer
// put a counter of its own in place, or the file server a new lock file
// (through Windows it cannot be deleted while a run holds it). The run
// overwrites nothing it did not read, and one whose lock file was
// replaced starts again on the new one, where it leaves its record.
TEST(Windows, WhatChangesBeforeTheRenameIsNoticed)
{
    scratch s;
    write_file(s.at("MAC.DAT"), "123456789AFF\r\n");
    result r = run_held_before_rename(s.dir, MACINC_FAULT_LIBRARY, 3000,
                                      [&] { replace_counter_in(s.dir); });
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "macinc: MAC.DAT: was replaced while this run held the lock; the address "
                     "is not handed out\n");
    EXPECT_EQ(read_file(s.at("MAC.DAT")), "00163E00AAAA");

    write_file(s.at("MAC.DAT"), "123456789AFF\r\n");
    r = run_held_before_rename(s.dir, MACINC_FAULT_LIBRARY, 3000, [&] {
        unlink(s.at("MAC.DAT.lock").c_str());
        write_file(s.at("MAC.DAT.lock"), "");
    });
    expect_silent(r, 0, s.dir, "123456789B00");
    EXPECT_EQ(read_file(s.at("MAC.DAT.lock")), "123456789B00\r\n");
}

struct refusal_case {
    std::string what;
    std::string sharing; // of a program holding MAC.DAT open; none if empty
    mode_t mode;
    int status;
    std::string reason;
    std::vector<std::string> left; // the files in the folder after
};

// Each refusal says what stands in the way, on one line.
TEST(Windows, RefusalsNameWhatStandsInTheWay)
{
    const std::vector<std::string> counter_only = {"MAC.DAT"};
    const refusal_case cases[] = {
        {"read-only", "", 0444, 73, "cannot be replaced: read-only", counter_only},
        {"held open, deletion not shared", "r", 0644, 73,
         "another program has it open; not replaced after waiting 2 s", counter_and_lock},
        {"held open, nothing shared", "-", 0644, 66, "cannot be read: another program has it open",
         counter_only},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        scratch s;
        write_file(s.at("MAC.DAT"), "0000000000FF\r\n");
        chmod(s.at("MAC.DAT").c_str(), c.mode);
        pid_t holder = c.sharing.empty() ? 0 : hold_open(s.dir, "MAC.DAT", c.sharing);
        result r = run(s.dir);
        if (holder)
            kill_holder(holder);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, "macinc: MAC.DAT: " + c.reason + "\n");
        EXPECT_EQ(read_file(s.at("MAC.DAT")), "0000000000FF\r\n");
        EXPECT_EQ(entries(s.dir), c.left);
    }
}

// A DACL that denies this user writing is refused before anything is
// made. Wine keeps no DACL of its own: it maps this one onto the file's
// mode, and shows the file as read-only.
TEST(Windows, RefusesACounterWhoseDaclDeniesWriting)
{
    scratch s;
    write_file(s.at("MAC.DAT"), "0000000000FF\r\n");
    ASSERT_EQ(run_helper(s.dir, {"set-dacl", "MAC.DAT", "D:P(D;;FW;;;WD)(A;;FA;;;WD)"}), 0);
    result r = run(s.dir);
    EXPECT_EQ(r.status, 73);
    EXPECT_EQ(r.err, "macinc: MAC.DAT: cannot be replaced: read-only\n");
    EXPECT_EQ(entries(s.dir), std::vector<std::string>{"MAC.DAT"});
}

// A counter with a second name is refused before anything is made: the
// first rename would make the two names two counters.
TEST(Windows, RefusesAHardLinkedCounter)
{
    scratch s;
    write_file(s.at("MAC.DAT"), "0000000000FF\r\n");
    ASSERT_EQ(link(s.at("MAC.DAT").c_str(), s.at("MAC.BAK").c_str()), 0);
    result r = run(s.dir);
    EXPECT_EQ(r.status, 73);
    EXPECT_EQ(r.err, "macinc: MAC.DAT: has 2 hard links; use one file for a shared counter (a "
                     "symbolic link only where no station reaches it through a network share)\n");
    EXPECT_EQ(entries(s.dir), (std::vector<std::string>{"MAC.BAK", "MAC.DAT"}));
}

// How many links to file in dir Windows shows the helper; -1 where it fails.
int links_seen(const std::string &dir, const std::string &file)
{
    child c = start_helper(dir, {"links", file});
    result r = finish(c);
    return r.status == 0 ? atoi(r.out.c_str()) : -1;
}

struct second_name_case {
    std::string file;     // beside the counter: a second name of the other folder's file
    std::string counter;  // at the end of its block where the file is that end
    std::string contents; // of the file
    std::string err;
    std::vector<std::string> left; // the files beside the counter after
};

// A lock file or a block's end that is also a file in another folder is
// not trusted: the run would write its record into that other file, or
// stop at an end that the other folder's line moves. Wine shows a hard
// link made on the host as Windows shows one, which the helper sees first.
TEST(Windows, RefusesALockFileOrLastThatIsAlsoAFileElsewhere)
{
    const second_name_case cases[] = {
        {"MAC.DAT.lock", "0000000000FF\r\n", "",
         "macinc: MAC.DAT: MAC.DAT.lock has more than one link, so it is not trusted; remove it "
         "while no run is going on\n",
         counter_and_lock},
        {"MAC.DAT.last",
         "00163E0FFFFF",
         "00163E0FFFFF",
         "macinc: MAC.DAT.last: has more than one link, so it is not trusted\n",
         {"MAC.DAT", "MAC.DAT.last"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        scratch s;
        std::string station = s.at("station"), other = s.at("other");
        mkdir(station.c_str(), 0755);
        mkdir(other.c_str(), 0755);
        write_file(station + "/MAC.DAT", c.counter);
        write_file(other + "/" + c.file, c.contents);
        ASSERT_EQ(link((other + "/" + c.file).c_str(), (station + "/" + c.file).c_str()), 0);
        ASSERT_EQ(links_seen(station, c.file), 2) << "wine does not show the host's second link";
        result r = run(station);
        EXPECT_EQ(r.status, 73);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file(station + "/MAC.DAT"), c.counter);
        EXPECT_EQ(read_file(other + "/" + c.file), c.contents);
        EXPECT_EQ(entries(station), c.left);
        EXPECT_EQ(entries(other), std::vector<std::string>{c.file});
    }
}

// A lock file that is a link to a file elsewhere is refused as on POSIX,
// with the same words, and the file it leads to stays as it was: wine
// follows the host's links, which only the final path of the file opened
// shows.
TEST(Windows, RefusesALockFileThatIsALink)
{
    scratch s;
    std::string station = s.at("station"), other = s.at("other");
    mkdir(station.c_str(), 0755);
    mkdir(other.c_str(), 0755);
    write_file(station + "/MAC.DAT", "0000000000FF\r\n");
    write_file(other + "/kept", "");
    ASSERT_EQ(symlink((other + "/kept").c_str(), (station + "/MAC.DAT.lock").c_str()), 0);
    result r = run(station);
    EXPECT_EQ(r.status, 73);
    EXPECT_EQ(r.err, "macinc: MAC.DAT: MAC.DAT.lock is a link, not followed; remove it while no "
                     "run is going on\n");
    EXPECT_EQ(read_file(station + "/MAC.DAT"), "0000000000FF\r\n");
    EXPECT_EQ(read_file(other + "/kept"), "");
}

mode_t mode_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000;
}

struct new_file_case {
    std::string what;
    mode_t counter;
    std::string default_acl; // of the folder
    bool owned_by_another;   // the counter: another user's, made so as root only
};

// Wine keeps no DACL: it makes one of the file's mode without the group's
// bits, and turns one given to a new file back into a mode, so the copy of
// the counter's DACL made a group's 0664 counter 0775 less the umask, or
// 0555 where another user owned it. Under wine the replacement and a new
// lock file are made as the folder's default ACL says, which a folder
// shared with Linux stations is given for the counter's bits.
TEST(Windows, NewFilesGetTheFoldersDefaultAclUnderWine)
{
    const new_file_case cases[] = {
        {"a group's counter", 0664, "u::rwx,g::rwx,o::rx", false},
        {"a counter for its owner alone", 0600, "u::rwx,g::-,o::-", false},
        {"a group's counter of another user", 0664, "u::rwx,g::rwx,o::rx", true},
    };
    std::string skipped;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.owned_by_another && geteuid() != 0) {
            skipped += " (" + c.what + ")";
            continue;
        }
        scratch s;
        std::string acl = "setfacl -d -m " + c.default_acl + " '" + s.dir + "' 2> /dev/null";
        if (system(acl.c_str()) != 0)
            GTEST_SKIP() << "no default ACLs on " << s.dir;
        write_file(s.at("MAC.DAT"), "0000000000FF\r\n");
        chmod(s.at("MAC.DAT").c_str(), c.counter);
        if (c.owned_by_another) {
            ASSERT_EQ(chown(s.at("MAC.DAT").c_str(), 65534, (gid_t)-1), 0);
        }
        expect_silent(run(s.dir), 0, s.dir, "000000000100");
        EXPECT_EQ(mode_of(s.at("MAC.DAT")), c.counter);
        EXPECT_EQ(mode_of(s.at("MAC.DAT.lock")), c.counter);
    }
    if (!skipped.empty())
        GTEST_SKIP() << "the other cases ran; not shown without root:" << skipped;
}

// Wine gives the final path of a file only up to MAX_PATH characters; a
// counter deeper than that is refused with a reason, not an I/O error.
// Windows itself gives any length, and the run works in "\\?\" paths.
TEST(Windows, RefusesAPathTooLongWithItsReason)
{
    scratch s;
    std::string deep = s.dir;
    while (deep.size() < 300) {
        deep += "/a_folder_of_twenty_chars";
        mkdir(deep.c_str(), 0755);
    }
    write_file(deep + "/MAC.DAT", "0000000000FF\r\n");
    std::string station = s.at("station");
    mkdir(station.c_str(), 0755);
    symlink((deep + "/MAC.DAT").c_str(), (station + "/MAC.DAT").c_str());
    result r = run(station);
    EXPECT_EQ(r.status, 66);
    EXPECT_EQ(r.err, "macinc: MAC.DAT: path too long (over 260 characters)\n");
    EXPECT_EQ(entries(deep), std::vector<std::string>{"MAC.DAT"});
}

} // namespace
