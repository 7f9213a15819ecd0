#pragma once

// Files and the per-user data directory. Failures raise std::filesystem::filesystem_error or
// std::system_error.

#include <filesystem>
#include <string>
#include <string_view>

namespace quorlen {

// $XDG_DATA_HOME when set to an absolute path, else $HOME/.local/share (getpwuid when HOME is unset).
std::filesystem::path userDataDirectory();
// Creates the folder and its missing parents with the given mode; existing folders keep theirs.
void createDirectories(const std::filesystem::path& path, unsigned mode = 0700);
// Writes a temporary file in the same folder, fsyncs it, renames it over the target and fsyncs
// the folder. When it raises, the previous file is left whole and the temporary file removed;
// once the rename is done it does not raise (a failed sync of the folder is not reported).
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600);
std::string readWholeFile(const std::filesystem::path& path);
// Reads at most limit bytes; throws std::system_error(EFBIG) when the file is larger.
std::string readWholeFile(const std::filesystem::path& path, std::size_t limit);
// True when the path (after symbolic links) names something; false when nothing is there (no
// such file, or a file where a folder of the path should be); any other error raises.
bool fileExists(const std::filesystem::path& path);

// An exclusive advisory lock (flock) on a lock file, held until the value goes. The file is
// created (mode 0600) when missing, holds nothing and is never removed: removing it while it is
// held would let the next holder lock another file. Blocks until no other value holds the lock,
// in this process (every value opens the file anew) or in another. Throws filesystem_error when
// the file cannot be opened or locked.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

}  // namespace quorlen
