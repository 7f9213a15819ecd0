#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QuorlenCore/Discovery/DiscoveryStateStore.h"
#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/JSON.h"
#include "Tests/Support/DesktopTestDoubles.h"
#include "Tests/Support/UnprivilegedProcess.h"

namespace quorlen {
namespace {

namespace fs = std::filesystem;

class DiscoveryStateStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the six X characters in place, so it needs a writable buffer. root_
        // takes the final name only after the directory exists.
        std::string pattern = (fs::temp_directory_path() / "quorlen-state-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override {
        // The error_code overloads do not throw, so cleanup goes on whatever state a test left
        // behind. The owner's rights come back first, because an ordinary user cannot empty a
        // directory without write and search permission.
        std::error_code ignored;
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(root_, ignored);
    }

    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void write(const fs::path& path, const std::string& bytes) {
        std::ofstream out(path, std::ios::binary);
        out << bytes;
    }
    static unsigned modeOf(const fs::path& path) {
        struct stat info {};
        stat(path.c_str(), &info);
        return info.st_mode & 07777;
    }
    // The names in a folder: after a save, the state file and its lock file, no temporary.
    static std::set<std::string> namesIn(const fs::path& folder) {
        std::set<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
        return names;
    }

    fs::path root_;
};

// Bytes whose base64 text is "////".
const std::string rawWithSlash = "\xff\xff\xff";

TEST_F(DiscoveryStateStoreTest, MissingFileLoadsAsNoneAndCreatesNothing) {
    // Two parent levels are absent as well, so a load that prepared its folder would be noticed.
    FileDiscoveryStateStore store(root_ / "deep" / "Quorlen" / "discovery-x.json");
    EXPECT_FALSE(store.load().has_value());
    EXPECT_FALSE(fs::exists(root_ / "deep"));
}

TEST_F(DiscoveryStateStoreTest, SaveCreatesTheFolderPrivatelyAndRoundTrips) {
    const fs::path folder = root_ / "data" / "Quorlen";
    FileDiscoveryStateStore store(folder / "discovery-x.json");
    store.save(DiscoveryState{rawWithSlash, 7, std::string(64, 'a')});

    EXPECT_EQ(modeOf(folder), 0700u);
    const std::string text = read(store.url);
    EXPECT_NE(text.find(R"("raw":"\/\/\/\/")"), std::string::npos) << text;
    EXPECT_LT(text.find("\"raw\""), text.find("\"version\""));
    EXPECT_LT(text.find("\"version\""), text.find("\"hash\""));

    std::optional<DiscoveryState> loaded = store.load();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->raw, rawWithSlash);
    EXPECT_EQ(loaded->version, 7);
    EXPECT_EQ(loaded->hash, std::string(64, 'a'));

    // A second save replaces the file and leaves an existing folder's mode alone.
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    store.save(DiscoveryState{"second", 8, "b"});
    EXPECT_EQ(modeOf(folder), 0750u);
    EXPECT_EQ(store.load()->raw, "second");
    EXPECT_EQ(store.load()->version, 8);
    EXPECT_EQ(namesIn(folder), (std::set<std::string>{"discovery-x.json", ".discovery-x.json.lock"}));  // no temporary left
}

TEST_F(DiscoveryStateStoreTest, ReaderAcceptsAnyMemberOrderAndUnescapedSlashes) {
    FileDiscoveryStateStore store(root_ / "s.json");
    // "/w==" holds the values 63 and 48, in bits 111111 110000. The first eight bits give 0xff and
    // the last four are padding.
    write(store.url, R"({"hash":"h","version":3,"raw":"/w=="})");
    std::optional<DiscoveryState> loaded = store.load();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->raw, "\xff");
    EXPECT_EQ(loaded->version, 3);
}

TEST_F(DiscoveryStateStoreTest, UnreadableFilesRaiseTheReadersErrorAndAreLeftAlone) {
    struct Case {
        const char* name;
        const char* contents;
        bool parseError;  // else a record error
    };
    // The first two texts fail in the JSON parser. The others parse but do not form a record: an
    // explicit null counts like an absent hash, and neither "1" nor 1.5 is accepted as a version.
    const std::vector<Case> cases = {
        {"empty", "", true},
        {"not JSON", "raw=abc", true},
        {"no hash", R"({"raw":"YQ==","version":1})", false},
        {"null hash", R"({"raw":"YQ==","version":1,"hash":null})", false},
        {"raw not base64", R"({"raw":"Y Q==","version":1,"hash":"h"})", false},
        {"version a text", R"({"raw":"YQ==","version":"1","hash":"h"})", false},
        {"version a fraction", R"({"raw":"YQ==","version":1.5,"hash":"h"})", false},
        {"an array", R"([1])", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileDiscoveryStateStore store(root_ / "bad.json");
        write(store.url, c.contents);
        if (c.parseError) {
            EXPECT_THROW(store.load(), JSONParseError);
        } else {
            EXPECT_THROW(store.load(), DecodingError);
        }
        EXPECT_EQ(read(store.url), c.contents);
    }
}

TEST_F(DiscoveryStateStoreTest, AFailedSaveLeavesTheOldFileWhole) {
    FileDiscoveryStateStore store(root_ / "Quorlen" / "discovery-x.json");
    store.save(DiscoveryState{"old", 1, "h1"});
    const std::string before = read(store.url);

    // Files may not grow past 1 KiB for the moment (this holds for root too): the new state's
    // write fails part way.
    struct rlimit saved {};
    getrlimit(RLIMIT_FSIZE, &saved);
    auto previousHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 1024;
    setrlimit(RLIMIT_FSIZE, &small);
    bool threw = false;
    try {
        store.save(DiscoveryState{std::string(64 * 1024, 'n'), 2, "h2"});
    } catch (const std::exception&) {
        threw = true;
    }
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previousHandler);

    EXPECT_TRUE(threw);
    EXPECT_EQ(read(store.url), before);
    EXPECT_EQ(store.load()->raw, "old");
    EXPECT_EQ(namesIn(store.url.parent_path()), (std::set<std::string>{"discovery-x.json", ".discovery-x.json.lock"}));
}

TEST_F(DiscoveryStateStoreTest, ErrorsOfTheFileSystemPassThrough) {
    // The folder's place is taken by a file: there is no state file, and none can be saved.
    write(root_ / "Quorlen", "not a folder");
    FileDiscoveryStateStore store(root_ / "Quorlen" / "discovery-x.json");
    EXPECT_FALSE(store.load().has_value());
    EXPECT_THROW(store.save(DiscoveryState{"a", 1, "h"}), std::system_error);
}

TEST_F(DiscoveryStateStoreTest, AFileThatCannotBeReachedRaisesInsteadOfReadingAsNone) {
    // A valid state file in a folder its user may not search (root searches any folder, so the
    // load runs as nobody).
    const fs::path folder = root_ / "Quorlen";
    FileDiscoveryStateStore store(folder / "discovery-x.json");
    store.save(DiscoveryState{"kept", 5, "h"});
    // mkdtemp creates root_ with mode 0700. Without search permission for others the load would
    // already be stopped at root_, and the result would say nothing about the folder.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    handToUnprivilegedUser(folder);
    handToUnprivilegedUser(store.url);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_write);

    const std::string outcome = runAsUnprivilegedUser([&] {
        // Confirms the setup from the other user's side: the folder can be read and written but
        // not searched. Otherwise the returned text fails the comparison below and names the
        // cause.
        if (access(folder.c_str(), R_OK | W_OK) != 0 || access(folder.c_str(), X_OK) == 0)
            return std::string("the folder is not as the test needs it");
        try {
            return std::string(store.load() ? "loaded" : "none");
        } catch (const std::system_error& error) {
            return std::string(error.code() == std::errc::permission_denied ? "raised: permission denied"
                                                                            : "raised: " + error.code().message());
        }
    });
    // The folder must be searchable again before the load below and the cleanup can reach the
    // file.
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_EQ(outcome, "raised: permission denied");
    EXPECT_EQ(store.load()->raw, "kept");

    // A state path that loops is no missing file either.
    FileDiscoveryStateStore looping(root_ / "loop.json");
    // A relative target is resolved from the link's own directory, so this link points to itself.
    fs::create_symlink("loop.json", looping.url);
    EXPECT_THROW(looping.load(), std::system_error);
}

TEST_F(DiscoveryStateStoreTest, ASaveNeverReplacesAHigherVersion) {
    struct Case {
        const char* name;
        std::int64_t kept;
        std::int64_t saved;
        bool replaces;
    };
    const std::vector<Case> cases = {
        {"lower", 5, 4, false},
        {"much lower", 5, 0, false},
        {"equal: the last save wins", 5, 5, true},
        {"higher", 5, 6, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileDiscoveryStateStore store(root_ / "Quorlen" / "discovery-x.json");
        fs::remove(store.url);
        store.save(DiscoveryState{"kept", c.kept, "h-kept"});
        const std::string before = read(store.url);

        // Another store of the same file, as another resolver or process holds it.
        FileDiscoveryStateStore other(store.url);
        if (c.replaces) {
            other.save(DiscoveryState{"saved", c.saved, "h-saved"});
            EXPECT_EQ(store.load()->raw, "saved");
            EXPECT_EQ(store.load()->version, c.saved);
        } else {
            try {
                other.save(DiscoveryState{"saved", c.saved, "h-saved"});
                ADD_FAILURE() << "the save was not refused";
            } catch (const VPNError& error) {
                EXPECT_EQ(error, VPNError::hmacVerificationFailed());
            }
            EXPECT_EQ(read(store.url), before);
        }
        EXPECT_EQ(namesIn(store.url.parent_path()), (std::set<std::string>{"discovery-x.json", ".discovery-x.json.lock"}));
    }

    // The lock file keeps nothing: once the state file is removed any version is saved again.
    FileDiscoveryStateStore store(root_ / "Quorlen" / "discovery-x.json");
    fs::remove(store.url);
    store.save(DiscoveryState{"after removal", 1, "h1"});
    EXPECT_EQ(store.load()->version, 1);
}

TEST_F(DiscoveryStateStoreTest, ASaveOverADamagedFileFailsAndLeavesItAlone) {
    struct Case {
        const char* name;
        const char* contents;
        bool parseError;  // else a record error
    };
    const std::vector<Case> cases = {
        {"empty", "", true},
        {"not JSON", "raw=abc", true},
        {"no version", R"({"raw":"YQ==","hash":"h"})", false},
        {"raw not base64", R"({"raw":"Y Q==","version":1,"hash":"h"})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileDiscoveryStateStore store(root_ / "Quorlen" / "discovery-x.json");
        fs::create_directories(store.url.parent_path());
        write(store.url, c.contents);
        const DiscoveryState next{"next", 9, "h9"};
        if (c.parseError) {
            EXPECT_THROW(store.save(next), JSONParseError);
        } else {
            EXPECT_THROW(store.save(next), DecodingError);
        }
        EXPECT_EQ(read(store.url), c.contents);
    }
}

// A host with one thread saving while another forks without exec: each child saves at once (an
// alarm ends one that waits for a lock it inherited), and while the children live on after their
// saves, the parent's saves go on.
TEST_F(DiscoveryStateStoreTest, ChildrenForkedWhileAThreadSavesNeverWaitForALockTheyInherited) {
    constexpr int children = 40;
    const fs::path file = root_ / "Quorlen" / "discovery-x.json";
    std::atomic<bool> stop{false};
    std::atomic<int> parentSaves{0};
    int living[2];  // the children live on until the test closes the writing end
    ASSERT_EQ(pipe(living), 0);
    std::thread saver([&] {
        FileDiscoveryStateStore store(file);
        while (!stop) {
            try {
                store.save(DiscoveryState{"parent", 1, "h1"});
            } catch (...) {
                ADD_FAILURE() << "a save of the parent's failed";
                return;
            }
            ++parentSaves;
        }
    });
    const auto firstSaveLimit = std::chrono::steady_clock::now() + safetyLimit;
    while (parentSaves == 0 && std::chrono::steady_clock::now() < firstSaveLimit) std::this_thread::yield();
    if (parentSaves == 0) {
        stop = true;
        saver.join();
        FAIL() << "the parent's first save did not end";
    }

    std::vector<pid_t> forked;
    for (int i = 0; i < children; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            close(living[1]);
            alarm(10);
            try {
                FileDiscoveryStateStore(file).save(DiscoveryState{"child", 1, "h1"});
            } catch (...) {
                _exit(2);
            }
            alarm(0);
            char byte;
            while (::read(living[0], &byte, 1) < 0) {
            }
            _exit(0);
        }
        if (child < 0) ADD_FAILURE() << "fork failed";
        if (child > 0) forked.push_back(child);
    }
    close(living[0]);

    const int before = parentSaves;
    const auto giveUp = std::chrono::steady_clock::now() + safetyLimit;
    while (parentSaves < before + 3 && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
    EXPECT_GE(parentSaves, before + 3) << "the parent's saves waited for its living children";
    // The children end first: a saver held by a lock that they kept ends only after them.
    stop = true;
    close(living[1]);
    saver.join();

    int hung = 0;
    for (const pid_t child : forked) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
            ++hung;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        }
    }
    EXPECT_EQ(hung, 0) << "children whose save never ended";
    EXPECT_EQ(FileDiscoveryStateStore(file).load()->version, 1);
}

// A narrow umask cannot narrow the lock file: the next save opens it for writing as the first did.
// Run as a user that permission checks apply to.
TEST_F(DiscoveryStateStoreTest, SavesUnderANarrowUmaskLeaveALockFileTheNextSaveCanOpen) {
    const fs::path file = root_ / "Quorlen" / "discovery-x.json";
    const fs::path lock = root_ / "Quorlen" / ".discovery-x.json.lock";
    handToUnprivilegedUser(root_);
    const std::string outcome = runAsUnprivilegedUser([&] {
        umask(0277);
        FileDiscoveryStateStore store(file);
        store.save(DiscoveryState{"first", 1, "h1"});
        store.save(DiscoveryState{"second", 2, "h2"});
        return "saved " + store.load()->raw;
    });
    EXPECT_EQ(outcome, "saved second");
    EXPECT_EQ(modeOf(lock), 0600u);
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);
}

// Another user who can write in the data folder plants links in place of the lock file and the
// state file. No save or load follows one: each fails, and nothing is created or changed where
// a link points.
TEST_F(DiscoveryStateStoreTest, LinksPlantedInPlaceOfTheLockFileOrTheStateFileAreNotFollowed) {
    const fs::path elsewhere = root_ / "victim";
    fs::create_directories(elsewhere);
    const std::string kept = writeDefault(DiscoveryState{"kept", 3, "h3"}.encodeJSON());
    write(elsewhere / "existing", kept);

    struct Case {
        const char* name;
        const char* planted;  // lock or state
        const char* target;   // in the victim's folder
    };
    const std::vector<Case> cases = {
        {"lock file: a link to nothing yet", "lock", "made-by-the-save"},
        {"lock file: a link to a file", "lock", "existing"},
        {"state file: a link to nothing yet", "state", "made-by-the-save"},
        {"state file: a link to a state file", "state", "existing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = root_ / "Quorlen";
        fs::remove_all(folder);
        fs::create_directories(folder);
        FileDiscoveryStateStore store(folder / "discovery-x.json");
        const bool linkedState = std::string(c.planted) == "state";
        const fs::path link = linkedState ? store.url : folder / ".discovery-x.json.lock";
        fs::create_symlink(elsewhere / c.target, link);

        if (linkedState) {
            EXPECT_THROW(store.load(), std::system_error);
        }
        EXPECT_THROW(store.save(DiscoveryState{"saved", 4, "h4"}), std::system_error);

        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(namesIn(elsewhere), (std::set<std::string>{"existing"}));
        EXPECT_EQ(read(elsewhere / "existing"), kept);
        if (!linkedState) {
            EXPECT_FALSE(fs::exists(store.url));
        }
    }
}

// A FIFO in place of the state file or of the lock file, in a child that an alarm ends if it
// waits: the load and the save fail at once, like those of a damaged file.
TEST_F(DiscoveryStateStoreTest, AFIFOInPlaceOfTheStateFileOrTheLockFileFailsAtOnce) {
    for (const char* planted : {"discovery-x.json", ".discovery-x.json.lock"}) {
        SCOPED_TRACE(planted);
        const fs::path folder = root_ / "Quorlen";
        fs::remove_all(folder);
        fs::create_directories(folder);
        ASSERT_EQ(mkfifo((folder / planted).c_str(), 0600), 0);
        const bool isStateFile = std::string(planted) == "discovery-x.json";

        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(5);
            FileDiscoveryStateStore store(folder / "discovery-x.json");
            if (isStateFile) {
                try {
                    store.load();
                    _exit(3);
                } catch (const std::system_error&) {
                }
            }
            try {
                store.save(DiscoveryState{"saved", 1, "h1"});
                _exit(4);
            } catch (const std::system_error&) {
            }
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status)) << "the child waited until its alarm: status " << status;
        if (WIFEXITED(status)) {
            EXPECT_EQ(WEXITSTATUS(status), 0) << "3: the load, 4: the save did not fail";
        }
        struct stat info {};
        ASSERT_EQ(lstat((folder / planted).c_str(), &info), 0);
        EXPECT_TRUE(S_ISFIFO(info.st_mode));
    }
}

// Another process that holds a lease on a file, as a file server does (an SMB oplock, an NFS
// delegation), and gives it up when the kernel asks with SIGIO: at once, or once the test lets it
// go (letGo), saying when it was asked (waitUntilAsked).
class LeaseHolder {
public:
    enum GivingUp { atOnce, whenLetGo };

    LeaseHolder(const fs::path& file, int lease, GivingUp givingUp = atOnce) {
        int ready[2];
        int asked[2];
        int go[2];
        if (pipe(ready) != 0 || pipe(asked) != 0 || pipe(go) != 0) return;
        child_ = fork();
        if (child_ == 0) {
            close(ready[0]);
            close(asked[0]);
            close(go[1]);
            sigset_t io;
            sigemptyset(&io);
            sigaddset(&io, SIGIO);
            sigprocmask(SIG_BLOCK, &io, nullptr);  // pending until the wait below takes it
            const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
            const int error = fd >= 0 && fcntl(fd, F_SETLEASE, lease) == 0 ? 0 : errno;
            (void)::write(ready[1], &error, sizeof error);
            if (error != 0) _exit(2);
            const timespec limit{safetyLimit.count(), 0};
            siginfo_t info{};
            while (sigtimedwait(&io, &info, &limit) < 0) {
                if (errno != EINTR) _exit(3);  // nobody asked for the file
            }
            const char byte = 'a';
            (void)::write(asked[1], &byte, 1);
            if (givingUp == whenLetGo && !readable(go[0])) _exit(5);
            _exit(fcntl(fd, F_SETLEASE, F_UNLCK) == 0 ? 0 : 4);
        }
        close(ready[1]);
        close(asked[1]);
        close(go[0]);
        asked_ = asked[0];
        go_ = go[1];
        if (child_ > 0 && readable(ready[0]) && ::read(ready[0], &error_, sizeof error_) != sizeof error_) error_ = EIO;
        close(ready[0]);
    }
    ~LeaseHolder() {
        close(asked_);
        close(go_);
        if (child_ <= 0) return;
        kill(child_, SIGKILL);
        waitpid(child_, nullptr, 0);
    }
    LeaseHolder(const LeaseHolder&) = delete;
    LeaseHolder& operator=(const LeaseHolder&) = delete;

    // 0 once the lease is held, else why it is not.
    int error() const { return child_ > 0 ? error_ : ECHILD; }
    // True once the kernel has asked the holder for the file, within the limit.
    bool waitUntilAsked() {
        char byte = 0;
        return readable(asked_) && ::read(asked_, &byte, 1) == 1;
    }
    void letGo() {
        const char byte = 'g';
        (void)::write(go_, &byte, 1);
    }
    // Waits for the holder to end: true when it was asked for the file and gave the lease up.
    bool gaveUpWhenAsked() {
        int status = 0;
        const bool ended = waitpid(child_, &status, 0) == child_;
        child_ = -1;
        return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    static bool readable(int fd) {
        pollfd ready{fd, POLLIN, 0};
        return poll(&ready, 1, static_cast<int>(safetyLimit.count() * 1000)) == 1;
    }

    pid_t child_ = -1;
    int error_ = ETIMEDOUT;
    int asked_ = -1;
    int go_ = -1;
};

// A save or a load while another process holds a lease on the lock file or the state file waits
// for the lease to be given up, as any open does, and then works.
TEST_F(DiscoveryStateStoreTest, ASaveAndALoadWaitForALeaseOnEitherFileToBeGivenUp) {
    struct Case {
        const char* name;
        bool onLockFile;  // else on the state file
        int lease;
        bool save;  // else a load
    };
    const std::vector<Case> cases = {
        {"a read lease on the lock file: a save", true, F_RDLCK, true},
        {"a write lease on the state file: a load", false, F_WRLCK, false},
        {"a write lease on the state file: a save", false, F_WRLCK, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = root_ / "Quorlen";
        fs::remove_all(folder);
        FileDiscoveryStateStore store(folder / "discovery-x.json");
        store.save(DiscoveryState{"kept", 3, "h3"});

        LeaseHolder holder(c.onLockFile ? folder / ".discovery-x.json.lock" : store.url, c.lease);
        if (holder.error() == EINVAL) GTEST_SKIP() << "this file system takes no leases";
        ASSERT_EQ(holder.error(), 0) << "the lease was not taken: " << std::strerror(holder.error());
        std::optional<DiscoveryState> loaded;
        try {
            if (c.save) {
                store.save(DiscoveryState{"saved", 4, "h4"});
            } else {
                loaded = store.load();
            }
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
            continue;
        }
        EXPECT_TRUE(holder.gaveUpWhenAsked()) << "the lease was not asked for, or not given up";
        if (c.save) {
            EXPECT_EQ(store.load()->raw, "saved");
        } else {
            ASSERT_TRUE(loaded.has_value());
            EXPECT_EQ(loaded->raw, "kept");
        }
    }
}

// While a save waits for a lease on the lock file to be given up, a fork of its process does not
// wait with it. In a child, so that an alarm ends a fork that waits (a lease that is not given
// up is broken only after the kernel's lease-break time, 45 seconds by default).
TEST_F(DiscoveryStateStoreTest, AForkWhileASaveWaitsForALeaseDoesNotWaitWithIt) {
    const fs::path folder = root_ / "Quorlen";
    FileDiscoveryStateStore(folder / "discovery-x.json").save(DiscoveryState{"kept", 3, "h3"});
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(static_cast<unsigned>(safetyLimit.count()));
        LeaseHolder holder(folder / ".discovery-x.json.lock", F_RDLCK, LeaseHolder::whenLetGo);
        if (holder.error() == EINVAL) _exit(77);
        if (holder.error() != 0) _exit(10);
        std::atomic<bool> saved{false};
        std::thread saver([&] {
            try {
                FileDiscoveryStateStore(folder / "discovery-x.json").save(DiscoveryState{"saved", 4, "h4"});
                saved = true;
            } catch (...) {
            }
        });
        if (!holder.waitUntilAsked()) {
            holder.letGo();
            saver.join();
            _exit(11);
        }
        const pid_t forked = fork();
        if (forked == 0) _exit(0);
        const bool forkEnded = forked > 0 && waitpid(forked, nullptr, 0) == forked;
        const bool savedBeforeLetGo = saved;
        holder.letGo();
        saver.join();
        if (!forkEnded) _exit(12);
        if (savedBeforeLetGo || !saved || !holder.gaveUpWhenAsked()) _exit(13);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the fork waited for the lease: status " << status;
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "this file system takes no leases";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no lease, 11: the save never asked for the lock file, 12: the fork "
                                         "failed, 13: the save did not wait for the lease, or failed";
    EXPECT_EQ(FileDiscoveryStateStore(folder / "discovery-x.json").load()->raw, "saved");
}

// Two threads of one process save the same state file over and over while a third forks children
// that exit at once: a thread waiting for the lock must hold up neither the holder's release nor a
// fork, so every save and every fork ends. In a child, so that an alarm ends a deadlock as a
// failure.
TEST_F(DiscoveryStateStoreTest, TwoThreadsSavingOneFileWhileAThirdForksAllFinish) {
    const fs::path file = root_ / "Quorlen" / "discovery-x.json";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(static_cast<unsigned>(safetyLimit.count()));
        constexpr int saves = 300;
        constexpr int forks = 100;
        std::atomic<int> failures{0};
        std::atomic<int> savers{2};
        const auto saving = [&] {
            FileDiscoveryStateStore store(file);
            for (int i = 0; i < saves; ++i) {
                try {
                    store.save(DiscoveryState{"saved", 1, "h1"});
                } catch (...) {
                    ++failures;
                }
            }
            --savers;
        };
        std::thread first(saving);
        std::thread second(saving);
        std::thread forker([&] {
            // At least this many forks, and on for as long as the saves go on.
            for (int forked = 0; forked < forks || savers > 0; ++forked) {
                const pid_t forkedChild = fork();
                if (forkedChild == 0) _exit(0);
                if (forkedChild < 0 || waitpid(forkedChild, nullptr, 0) != forkedChild) ++failures;
            }
        });
        first.join();
        second.join();
        forker.join();
        _exit(failures == 0 ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "a save or a fork never ended: status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a save or a fork failed";
    EXPECT_EQ(FileDiscoveryStateStore(file).load()->raw, "saved");
}

// Processes that save through the store at one moment, half of them an older version: once all
// have ended the file holds the newer one. Each round starts from no file, in a folder that the
// saves create between them.
TEST_F(DiscoveryStateStoreTest, ProcessesSavingAtOnceLeaveTheNewestVersion) {
    constexpr int rounds = 10;
    constexpr int processes = 8;
    const DiscoveryState older{"older", 1, "h1"};
    const DiscoveryState newer{"newer", 2, "h2"};
    enum Outcome { saved = 0, refused = 1, failed = 2, gateFailed = 3 };

    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path folder = root_ / ("round-" + std::to_string(round)) / "Quorlen";
        const fs::path file = folder / "discovery-x.json";
        int ready[2];
        int gate[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(gate), 0);

        std::vector<pid_t> children;
        for (int i = 0; i < processes; ++i) {
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                alarm(20);  // a child that hangs dies, and the test fails
                close(ready[0]);
                close(gate[1]);
                const char byte = 'r';
                if (::write(ready[1], &byte, 1) != 1) _exit(gateFailed);
                char ignored;
                // Every child waits here until the test closes the gate's writing end.
                while (::read(gate[0], &ignored, 1) < 0) {
                }
                int outcome = saved;
                try {
                    FileDiscoveryStateStore(file).save(i % 2 == 0 ? older : newer);
                } catch (const VPNError& error) {
                    outcome = error == VPNError::hmacVerificationFailed() ? refused : failed;
                } catch (...) {
                    outcome = failed;
                }
                _exit(outcome);
            }
            children.push_back(child);
        }
        close(ready[1]);
        close(gate[0]);
        // All are at the gate before it opens.
        int arrived = 0;
        while (arrived < processes) {
            pollfd readable{ready[0], POLLIN, 0};
            ASSERT_EQ(poll(&readable, 1, 20000), 1) << "the children did not reach the gate";
            char bytes[processes];
            const ssize_t got = ::read(ready[0], bytes, sizeof bytes);
            ASSERT_GT(got, 0);
            arrived += static_cast<int>(got);
        }
        close(gate[1]);
        close(ready[0]);

        for (int i = 0; i < processes; ++i) {
            int status = 0;
            ASSERT_EQ(waitpid(children[i], &status, 0), children[i]);
            ASSERT_TRUE(WIFEXITED(status)) << "child " << i << " ended with status " << status;
            // Nothing is above the newer version, so its saves always go through.
            if (i % 2 == 0) {
                EXPECT_TRUE(WEXITSTATUS(status) == saved || WEXITSTATUS(status) == refused) << WEXITSTATUS(status);
            } else {
                EXPECT_EQ(WEXITSTATUS(status), saved);
            }
        }

        std::optional<DiscoveryState> atRest = FileDiscoveryStateStore(file).load();
        ASSERT_TRUE(atRest.has_value());
        EXPECT_EQ(atRest->version, 2);
        EXPECT_EQ(atRest->raw, "newer");
        EXPECT_EQ(atRest->hash, "h2");
        EXPECT_EQ(modeOf(folder), 0700u);
        for (const std::string& name : namesIn(folder)) EXPECT_FALSE(name.starts_with(".discovery-x.json.tmp")) << name;
        if (::testing::Test::HasFailure()) break;
    }
}

}  // namespace
}  // namespace quorlen
