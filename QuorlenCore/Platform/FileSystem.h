#pragma once

// Files and the per-user data directory. Failures raise std::filesystem::filesystem_error or
// std::system_error.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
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

// Reads a file that the system keeps in a folder another user might write to: none when nothing
// is there (no such file, or a file in place of one of its folders). A link in its place is not
// followed, and anything but a regular file (a FIFO, a device, a socket) fails at once without
// being waited on; both raise filesystem_error, as does a file larger than limit (EFBIG). A lease
// on the file (a file server's) is waited for as by any open.
//
// Leases: kept files and lock files are opened with O_NONBLOCK, so that the open of a FIFO or a
// device returns at once and the type check after it refuses them. On Linux that open also refuses
// to wait for a lease, with EWOULDBLOCK, which the open of a FIFO never reports; only then is the
// file opened again without O_NONBLOCK, and that open waits for the lease as any open does. The
// type is checked with fstat after either open.
std::optional<std::string> readKeptFile(const std::filesystem::path& path, std::size_t limit);

// An exclusive advisory lock (flock) on a lock file, held until the value goes. The file is
// created with mode 0600 exactly, whatever the umask, when missing; it holds nothing and is never
// removed: removing it while it is held would let the next holder lock another file. A link in
// its place is not followed and anything but a regular file there is refused. Blocks until no
// other value holds the lock, in this process (every value opens the file anew) or in another,
// and while another process holds a lease on the lock file (as readKeptFile says). Throws
// filesystem_error when the file cannot be opened or locked.
//
// Forks: a lock's descriptor is entered in a process-wide list from its open to its close, under a
// mutex that a fork takes too (pthread_atfork), and a forked child closes the copies it inherited
// at once and forgets their entries: a child's copy of a value then closes nothing, since the
// number may name a file of the child's own by then. So a child never holds a lock it does not
// know of, never waits for itself, and no holder waits for a child longer than the child's own
// lock. The mutex is held only for an open that does not wait and for a close, never while a lock
// or a lease is awaited: a fork waits for neither. Exec closes them too (O_CLOEXEC).
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    void release();

    int fd_ = -1;
    std::uint64_t entry_ = 0;  // in the process-wide list of lock descriptors
};

}  // namespace quorlen
