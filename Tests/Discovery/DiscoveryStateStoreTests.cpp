#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "QuorlenCore/Discovery/DiscoveryStateStore.h"
#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/JSON.h"
#include "Tests/Support/UnprivilegedProcess.h"

namespace quorlen {
namespace {

namespace fs = std::filesystem;

class DiscoveryStateStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quorlen-state-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override {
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
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    handToUnprivilegedUser(folder);
    handToUnprivilegedUser(store.url);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_write);

    const std::string outcome = runAsUnprivilegedUser([&] {
        if (access(folder.c_str(), R_OK | W_OK) != 0 || access(folder.c_str(), X_OK) == 0)
            return std::string("the folder is not as the test needs it");
        try {
            return std::string(store.load() ? "loaded" : "none");
        } catch (const std::system_error& error) {
            return std::string(error.code() == std::errc::permission_denied ? "raised: permission denied"
                                                                            : "raised: " + error.code().message());
        }
    });
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_EQ(outcome, "raised: permission denied");
    EXPECT_EQ(store.load()->raw, "kept");

    // A state path that loops is no missing file either.
    FileDiscoveryStateStore looping(root_ / "loop.json");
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
