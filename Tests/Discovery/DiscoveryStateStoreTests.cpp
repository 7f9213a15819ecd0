/*
 * Checks the file-backed discovery state store on a real file system: what it writes, what it
 * reads back and which errors leave it. Each test works under its own temporary root, puts state
 * there through save() or as raw bytes, and looks at the result through load() or directly on
 * disk. The tests keep three outcomes of load() apart: a value, none when there is no state file,
 * and an exception when the path cannot be followed or the content cannot be decoded.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "QuorlenCore/Discovery/DiscoveryStateStore.h"
#include "QuorlenCore/Platform/JSON.h"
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
        // The mask drops the file type bits and keeps the permission, set-id and sticky bits, so a
        // private directory compares equal to 0700.
        return info.st_mode & 07777;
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
    // Three 0xff bytes are 24 one bits, or four groups of value 63, which base64 writes as four
    // slashes. The writer has to escape each of them as \/ in the JSON text.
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
    // 0750 differs from the 0700 of a new folder, so a save that set the mode again would fail
    // here.
    EXPECT_EQ(modeOf(folder), 0750u);
    EXPECT_EQ(store.load()->raw, "second");
    EXPECT_EQ(store.load()->version, 8);
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(folder), {}).size(), 1u);  // no temporary left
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
    // The default action of SIGXFSZ ends the process. With the signal ignored, the oversized write
    // returns an error that save() can raise.
    auto previousHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit drops. The hard limit stays as it was, so the old value can be restored
    // without privileges.
    small.rlim_cur = 1024;
    setrlimit(RLIMIT_FSIZE, &small);
    bool threw = false;
    try {
        // 65536 raw bytes become 87384 base64 characters, far beyond the 1024 allowed.
        store.save(DiscoveryState{std::string(64 * 1024, 'n'), 2, "h2"});
    } catch (const std::exception&) {
        // The exception is only noted here, since the limit and the signal handler apply to the
        // whole process and go back before the checks run.
        threw = true;
    }
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previousHandler);

    EXPECT_TRUE(threw);
    EXPECT_EQ(read(store.url), before);
    EXPECT_EQ(store.load()->raw, "old");
    // A temporary file left by the broken write would be a second entry.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(store.url.parent_path()), {}).size(), 1u);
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

}  // namespace
}  // namespace quorlen
