#include "QuorlenCore/Platform/FileSystem.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Tests/Support/DesktopTestDoubles.h"
#include "Tests/Support/UnprivilegedProcess.h"

namespace quorlen {
namespace {

namespace fs = std::filesystem;

class FileSystemTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer and
        // not a literal. A fatal failure here makes the test body be skipped.
        std::string pattern = (fs::path(testing::TempDir()) / "quorlen-fs-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    // Symlinks are passed over because fs::permissions would follow them and change the target.
    // Only direct children of root_ are reopened, so a test that closes a deeper folder must open
    // it again itself. Errors are ignored so that cleaning up does not raise.
    void TearDown() override {
        // Folders a test closed to their owner are opened again so that they can be removed.
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(root_, ignored))
            if (entry.is_directory(ignored) && !entry.is_symlink(ignored))
                fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(root_, ignored);
    }

    static unsigned modeOf(const fs::path& path) {
        struct stat info{};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        // The mask drops the file type and keeps the permission bits with setuid, setgid and
        // sticky: a folder's 040700 becomes 0700. stat follows symlinks, so a link reports the
        // mode of its target.
        return info.st_mode & 07777;
    }
    static void writePlain(const fs::path& path, const std::string& bytes) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the helper returns.
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // Names in the folder other than the given one (left-over temporary files).
    std::size_t entriesBesides(const fs::path& name) const {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(root_))
            if (entry.path().filename() != name) ++count;
        return count;
    }

    fs::path root_;
};

// Sets or unsets an environment variable for the life of the object.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        // The old value is copied before the variable is changed, because the pointer from getenv
        // may not stay valid after setenv or unsetenv.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnvironment() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name has to outlive the object; the tests pass string
    // literals.
    const char* name_;
    // Empty optional means the variable was not set, which differs from being set to an empty
    // string. The destructor needs this to choose between unsetting and setting.
    std::optional<std::string> old_;
};

TEST(UserDataDirectoryTest, FollowsXDGDataHomeOnlyWhenAbsolute) {
    ScopedEnvironment home("HOME", "/home/someone");
    {
        ScopedEnvironment xdg("XDG_DATA_HOME", "/srv/data");
        EXPECT_EQ(userDataDirectory(), fs::path("/srv/data"));
    }
    {
        ScopedEnvironment xdg("XDG_DATA_HOME", "relative/data");
        EXPECT_EQ(userDataDirectory(), fs::path("/home/someone/.local/share"));
    }
    {
        // An empty value is treated like an unset one, and a relative one is ignored too; both
        // fall back to HOME.
        ScopedEnvironment xdg("XDG_DATA_HOME", "");
        EXPECT_EQ(userDataDirectory(), fs::path("/home/someone/.local/share"));
    }
    {
        ScopedEnvironment xdg("XDG_DATA_HOME", nullptr);
        EXPECT_EQ(userDataDirectory(), fs::path("/home/someone/.local/share"));
    }
}

TEST(UserDataDirectoryTest, FallsBackToThePasswordEntryWithoutHome) {
    // The entry lives in storage that a later password lookup may overwrite, so the home path is
    // copied into expected before userDataDirectory gets the chance to do its own lookup.
    const passwd* entry = ::getpwuid(::getuid());
    const std::optional<std::string> expected =
        entry && entry->pw_dir && *entry->pw_dir ? std::optional<std::string>(entry->pw_dir) : std::nullopt;
    ScopedEnvironment xdg("XDG_DATA_HOME", nullptr);
    ScopedEnvironment home("HOME", nullptr);
    if (expected) {
        EXPECT_EQ(userDataDirectory(), fs::path(*expected) / ".local" / "share");
    } else {
        // A user without a password entry (a bare container) has no data directory at all.
        EXPECT_THROW(userDataDirectory(), std::system_error);
    }
}

TEST_F(FileSystemTest, CreatesMissingFoldersWithTheModeWhileExistingOnesKeepTheirs) {
    const fs::path existing = root_ / "existing";
    ASSERT_EQ(::mkdir(existing.c_str(), 0755), 0);
    // mkdir applies the umask to its mode, so the chmod is what guarantees 0755 here. That value
    // differs from the 0700 expected for new folders, which makes an unwanted change visible.
    ASSERT_EQ(::chmod(existing.c_str(), 0755), 0);
    const fs::path target = existing / "a" / "b";

    createDirectories(target);
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(modeOf(existing / "a"), 0700u);
    EXPECT_EQ(modeOf(target), 0700u);
    EXPECT_EQ(modeOf(existing), 0755u);

    // Again: nothing to do, nothing changed.
    ASSERT_EQ(::chmod(target.c_str(), 0750), 0);
    createDirectories(target);
    EXPECT_EQ(modeOf(target), 0750u);
}

TEST_F(FileSystemTest, NewFoldersGetExactlyTheModeWhateverTheUmask) {
    // With this umask a plain mkdir would turn 0751 into 0700. The old mask is put back before the
    // checks, since it belongs to the whole process.
    const mode_t old = ::umask(0077);
    createDirectories(root_ / "x" / "y", 0751);
    ::umask(old);
    EXPECT_EQ(modeOf(root_ / "x"), 0751u);
    EXPECT_EQ(modeOf(root_ / "x" / "y"), 0751u);
}

TEST_F(FileSystemTest, CreatingAFolderThroughAFileFails) {
    // A regular file blocks the path once as the last component and once as a parent. Neither may
    // be mistaken for a folder that already exists.
    writePlain(root_ / "file", "x");
    EXPECT_THROW(createDirectories(root_ / "file"), std::system_error);
    EXPECT_THROW(createDirectories(root_ / "file" / "sub"), std::system_error);
}

TEST_F(FileSystemTest, AtomicWriteCreatesAndReplacesWithTheMode) {
    const fs::path file = root_ / "state.json";
    writeFileAtomically(file, "first");
    EXPECT_EQ(readWholeFile(file), "first");
    EXPECT_EQ(modeOf(file), 0600u);

    // The length 12 keeps the NUL byte in the contents: 6 bytes, the NUL and 5 more. The new mode
    // 0640 must also replace the 0600 of the first write.
    writeFileAtomically(file, std::string("second\0bytes", 12), 0640);
    EXPECT_EQ(readWholeFile(file), std::string("second\0bytes", 12));
    EXPECT_EQ(modeOf(file), 0640u);
    EXPECT_EQ(entriesBesides("state.json"), 0u);

    writeFileAtomically(file, "");
    EXPECT_EQ(readWholeFile(file), "");
}

TEST_F(FileSystemTest, FailedWriteLeavesTheOldFileWholeAndNoTemporaryFile) {
    const fs::path file = root_ / "state.json";
    writeFileAtomically(file, "old contents");

    // A file size limit makes the write itself fail, also for root.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going over the limit raises SIGXFSZ, whose default action ends the process. With the signal
    // ignored, write fails with an error code that the function can report.
    auto* oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit is lowered, so the process may raise it again afterwards without
    // privileges. 4096 bytes against a limit of 64 cannot be written in full.
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::optional<std::error_code> failure;
    try {
        writeFileAtomically(file, std::string(4096, 'n'));
    } catch (const std::system_error& error) {
        // The code is stored rather than checked here, so that the limit and the signal handler
        // are restored before an assertion can leave the test or print anything.
        failure = error.code();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, std::errc::file_too_large);
    EXPECT_EQ(readWholeFile(file), "old contents");
    EXPECT_EQ(entriesBesides("state.json"), 0u);
}

TEST_F(FileSystemTest, AWriteThatRaisesHasNotReplacedTheFile) {
    // A folder its user may write and search but not open: the temporary file and the rename
    // succeed, the folder's own sync cannot. Root opens any folder, so the write runs as nobody.
    const fs::path folder = root_ / "unlistable";
    const fs::path file = folder / "state.json";
    // mkdtemp creates root_ for its owner alone. Search permission for others lets the
    // unprivileged user reach the folder inside it.
    ASSERT_EQ(::chmod(root_.c_str(), 0711), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    writePlain(file, "old contents");
    handToUnprivilegedUser(folder);
    handToUnprivilegedUser(file);
    // The order matters: the file is written and ownership handed over first, then the folder is
    // closed. 0300 leaves write and search without read, so names can be created and renamed but
    // the folder cannot be opened.
    ASSERT_EQ(::chmod(folder.c_str(), 0300), 0);

    const std::string outcome = runAsUnprivilegedUser([&] {
        // Confirms the premise as the user who will write: write and search access must be there
        // and opening the folder must fail. Otherwise the test would prove nothing, and the
        // returned text makes the assertion on the outcome fail with that reason.
        if (::access(folder.c_str(), W_OK | X_OK) != 0 || ::open(folder.c_str(), O_RDONLY | O_DIRECTORY) >= 0)
            return std::string("the folder is not as the test needs it");
        try {
            writeFileAtomically(file, "new contents");
            return std::string("written");
        } catch (const std::system_error&) {
            return std::string("raised");
        }
    });
    // Permission is restored before the checks because counting the entries below has to open the
    // folder.
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    ASSERT_TRUE(outcome == "written" || outcome == "raised") << outcome;
    // Raised means nothing happened; written means the new contents are in place.
    EXPECT_EQ(readWholeFile(file), outcome == "raised" ? "old contents" : "new contents") << outcome;
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << "a temporary file is left";
}

TEST_F(FileSystemTest, FailedRenameLeavesTheTargetAndNoTemporaryFile) {
    const fs::path target = root_ / "folder";
    fs::create_directory(target);
    writePlain(target / "inside", "kept");
    // A file cannot be renamed over a folder, so this write fails at its last step, when the new
    // bytes are already in a temporary file that has to be cleaned up.
    EXPECT_THROW(writeFileAtomically(target, "bytes"), std::system_error);
    EXPECT_EQ(readWholeFile(target / "inside"), "kept");
    EXPECT_EQ(entriesBesides("folder"), 0u);

    EXPECT_THROW(writeFileAtomically(root_ / "missing" / "file", "bytes"), std::system_error);
}

TEST_F(FileSystemTest, ReadWithLimitRefusesLargerFiles) {
    const fs::path file = root_ / "data";
    writePlain(file, std::string(100, 'a'));
    EXPECT_EQ(readWholeFile(file, 100).size(), 100u);
    EXPECT_EQ(readWholeFile(file, 1000).size(), 100u);
    try {
        readWholeFile(file, 99);
        FAIL() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::file_too_large);
    }
    // The limit is inclusive, as the reads with 100 and 99 show, and zero is a real limit of no
    // bytes rather than a sign for unlimited.
    EXPECT_THROW(readWholeFile(file, 0), std::system_error);
}

TEST_F(FileSystemTest, ReadWithLimitStopsEarlyOnHugeAndEndlessFiles) {
    // A sparse 64 GiB file and an endless device: neither may be read whole.
    const fs::path sparse = root_ / "sparse";
    {
        const int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        // Extending with ftruncate sets the length without storing data. The off_t operand
        // matters: 64 << 30 is 2^36, which does not fit in a 32-bit int.
        const int truncated = ::ftruncate(fd, off_t{64} << 30);
        ::close(fd);
        ASSERT_EQ(truncated, 0) << "cannot make a sparse 64 GiB file in " << root_;
    }
    EXPECT_THROW(readWholeFile(sparse, 4096), std::system_error);
    if (fileExists("/dev/zero")) {
        try {
            // A device reports no useful size in advance, so a check of the file size alone cannot
            // refuse it. The reader has to count what it receives and stop beyond 1048576 bytes.
            readWholeFile("/dev/zero", 1 << 20);
            FAIL() << "no error";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::errc::file_too_large);
        }
    }
}

// The generic reader takes what a user may pass on a command line, a FIFO among them
// (`--discovery <(...)`): it waits for the writer and reads to the end.
TEST_F(FileSystemTest, TheGenericReaderReadsAFIFOToItsEnd) {
    const fs::path fifo = root_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] {
        // Writes once the reader has opened its end; a reader that never waits leaves this thread
        // a limited wait, and a failed write rather than a SIGPIPE.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        const auto giveUp = std::chrono::steady_clock::now() + safetyLimit;
        int fd = -1;
        while ((fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO &&
               std::chrono::steady_clock::now() < giveUp)
            std::this_thread::yield();
        if (fd < 0) return;
        const std::string bytes = "piped bytes";
        (void)::write(fd, bytes.data(), bytes.size());
        ::close(fd);
    });
    std::string read;
    try {
        read = readWholeFile(fifo, 1024);
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
    }
    writer.join();
    EXPECT_EQ(read, "piped bytes");
}

TEST_F(FileSystemTest, ReadingAMissingFileOrAFolderFails) {
    try {
        readWholeFile(root_ / "missing");
        FAIL() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    }
    // A folder may be opened for reading on POSIX systems, with the failure coming at the read.
    // Both the unlimited and the limited path have to report it instead of returning an empty
    // string.
    EXPECT_THROW(readWholeFile(root_), std::system_error);
    EXPECT_THROW(readWholeFile(root_, 10), std::system_error);
}

TEST_F(FileSystemTest, FileExistsAnswersOnlyWhatItCanTell) {
    writePlain(root_ / "present", "");
    fs::create_symlink("missing", root_ / "dangling");
    // This link points to itself, so resolving it never reaches a file and ends in the error for
    // too many link levels.
    fs::create_symlink("loop", root_ / "loop");
    EXPECT_TRUE(fileExists(root_ / "present"));
    EXPECT_FALSE(fileExists(root_ / "missing"));
    EXPECT_FALSE(fileExists(root_ / "dangling"));
    EXPECT_FALSE(fileExists(root_ / "present" / "inside"));  // a file in place of a folder: nothing there

    // Errors other than "no such file" say nothing about the file: they raise (also for root).
    try {
        fileExists(root_ / "loop");
        FAIL() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::too_many_symbolic_link_levels);
    }
    // 300 characters exceed the usual 255-byte limit for a name, which is another error that does
    // not answer whether the file exists.
    EXPECT_THROW(fileExists(root_ / std::string(300, 'n')), std::system_error);
}

// A holder forks inside the lock's scope. The child's copy of the lock holds nothing and closes
// nothing: the child's own file, opened afterwards under the lock's old descriptor number, stays
// open when that copy goes. The holder keeps the lock until its own value goes. In a child of the
// test, so that the descriptor numbers are its own alone.
TEST_F(FileSystemTest, AChildForkedInsideALocksScopeKeepsTheFileItOpensUnderTheLocksNumber) {
    const fs::path lockPath = root_ / ".state.lock";
    const fs::path own = root_ / "childs-own";
    writePlain(own, "the child's");
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::alarm(static_cast<unsigned>(safetyLimit.count()));
        const auto sameFile = [](int fd, const fs::path& path) {
            struct stat opened{};
            struct stat named{};
            return ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
                   opened.st_ino == named.st_ino;
        };
        const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // the number the lock takes
        ::close(lowest);
        std::optional<FileLock> lock;
        lock.emplace(lockPath);
        if (!sameFile(lowest, lockPath)) ::_exit(10);

        const pid_t child = ::fork();
        if (child == 0) {
            const int mine = ::open(own.c_str(), O_RDONLY | O_CLOEXEC);
            if (mine != lowest) ::_exit(11);  // the copy of the lock's descriptor was not closed
            lock.reset();
            ::_exit(sameFile(mine, own) ? 0 : 12);
        }
        int status = 0;
        if (child < 0 || ::waitpid(child, &status, 0) != child) ::_exit(13);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 14);

        const int other = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
        if (::flock(other, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) ::_exit(15);
        lock.reset();
        ::_exit(::flock(other, LOCK_EX | LOCK_NB) == 0 ? 0 : 16);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "10: the lock took another number, 11: the child kept the lock's descriptor, 12: the child's "
           "copy of the lock closed the child's file, 15: the holder lost the lock, 16: it kept it";
}

// Every error names the call that failed, even where building its message changes errno: the
// program's allocator leaves ENOMEM after each allocation, as glibc's may.
TEST_F(FileSystemTest, ErrorsCarryTheCodeOfTheCallThatFailedWhateverTheMessageAllocates) {
    struct Case {
        const char* name;
        int code;
        const char* message;  // a part of what()
    };
    const std::vector<Case> cases = {
        {"kept file: a dangling link", ELOOP, "Cannot open file (a link in its place is not followed)"},
        {"lock file: a dangling link", ELOOP, "Cannot open lock file (a link in its place is not followed)"},
        {"lock file: a missing folder", ENOENT, "Cannot create temporary file"},
        {"read: a missing file", ENOENT, "Cannot open file"},
        {"write: a missing folder", ENOENT, "Cannot create temporary file"},
        {"write: a folder in place of the file", EISDIR, "Cannot replace file"},
        {"exists: a link that loops", ELOOP, "Cannot reach file"},
    };

    int output[2];
    ASSERT_EQ(::pipe(output), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    const std::string folder = root_.string();
    char* const arguments[] = {const_cast<char*>(QUORLEN_ERRNO_CLOBBERING_PROGRAM), const_cast<char*>(folder.c_str()),
                               nullptr};
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, arguments[0], &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    std::string printed;
    char buffer[4096];
    ssize_t got = 0;
    while (spawned == 0 && (got = ::read(output[0], buffer, sizeof buffer)) != 0) {
        if (got > 0) printed.append(buffer, static_cast<std::size_t>(got));
        if (got < 0 && errno != EINTR) break;
    }
    ::close(output[0]);
    ASSERT_EQ(spawned, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << printed;

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string prefix = std::string(c.name) + "|";
        const std::size_t start = printed.find(prefix);
        ASSERT_NE(start, std::string::npos) << printed;
        const std::string line = printed.substr(start + prefix.size(), printed.find('\n', start) - start - prefix.size());
        EXPECT_EQ(line.substr(0, line.find('|')), std::to_string(c.code)) << line;
        EXPECT_NE(line.find(c.message), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace quorlen
