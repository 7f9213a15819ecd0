#include "QuorlenCore/Platform/FileSystem.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace quorlen {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throwErrno(int error, const std::string& what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Closes the descriptor when the scope ends unless it was released.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.release();
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now and reports the result (close can report a failed write-back).
    int close() {
        const int result = ::close(fd_);
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

std::string homeDirectory() {
    const char* home = std::getenv("HOME");
    if (home && *home) return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (found && found->pw_dir && *found->pw_dir) return found->pw_dir;
    throw std::system_error(error ? error : ENOENT, std::generic_category(), "No home directory for the current user");
}

bool isDirectory(const fs::path& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void writeAll(int fd, std::string_view bytes, const fs::path& path) {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            const int error = errno;
            if (error == EINTR) continue;
            throwErrno(error, "Cannot write file", path);
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

void refuseUnlessRegular(const struct stat& info, const fs::path& path) {
    if (!S_ISREG(info.st_mode)) throwErrno(EINVAL, "Not a regular file", path);
}

// regularOnly refuses anything but a regular file (a FIFO, a device, a socket) before reading.
std::string readOpenFile(int fd, const fs::path& path, std::optional<std::size_t> limit, bool regularOnly) {
    struct stat info{};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        throwErrno(error, "Cannot read file", path);
    }
    if (S_ISDIR(info.st_mode)) throwErrno(EISDIR, "Cannot read file", path);
    if (regularOnly) refuseUnlessRegular(info, path);
    // A size known up front refuses a large file without reading it.
    if (limit && S_ISREG(info.st_mode) && static_cast<std::uintmax_t>(info.st_size) > *limit)
        throwErrno(EFBIG, "File too large", path);

    std::string contents;
    char buffer[65536];
    for (;;) {
        std::size_t want = sizeof buffer;
        // The file may grow while it is read: never take more than one byte past the limit.
        if (limit && *limit - contents.size() < want - 1) want = *limit - contents.size() + 1;
        const ssize_t got = ::read(fd, buffer, want);
        if (got < 0) {
            const int error = errno;
            if (error == EINTR) continue;
            throwErrno(error, "Cannot read file", path);
        }
        if (got == 0) break;
        contents.append(buffer, static_cast<std::size_t>(got));
        if (limit && contents.size() > *limit) throwErrno(EFBIG, "File too large", path);
    }
    return contents;
}

std::string readFile(const fs::path& path, std::optional<std::size_t> limit) {
    const int opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int error = errno;
    FileDescriptor fd(opened);
    if (fd.get() < 0) throwErrno(error, "Cannot open file", path);
    return readOpenFile(fd.get(), path, limit, false);
}

// For the files the system keeps: a link in their place is not followed.
constexpr int keptFileFlags = O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;

// Opens a kept file without waiting for anything: O_NONBLOCK lets the open of a FIFO or a device
// return at once, so that the type check after it refuses them. On Linux it also refuses to wait
// for a lease, with EWOULDBLOCK, which the open of a FIFO never reports. Returns the open's result
// with errno as the open left it.
int openKeptFileNow(const fs::path& path, int access) {
    return ::open(path.c_str(), access | keptFileFlags | O_NONBLOCK);
}

// After openKeptFileNow reported a lease: the same open, waiting until the lease is given up (or
// broken when its holder does not answer in the kernel's lease-break time), as any open does.
int openKeptFileAfterLease(const fs::path& path, int access) {
    int fd = -1;
    while ((fd = ::open(path.c_str(), access | keptFileFlags)) < 0 && errno == EINTR) {
    }
    return fd;
}

[[noreturn]] void throwOpenError(int error, const std::string& what, const fs::path& path) {
    // O_NOFOLLOW reports a link in place of the file as a loop.
    if (error == ELOOP) throwErrno(error, what + " (a link in its place is not followed)", path);
    throwErrno(error, what, path);
}

void requireRegularFile(int fd, const fs::path& path) {
    struct stat info{};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        throwErrno(error, "Cannot read file", path);
    }
    refuseUnlessRegular(info, path);
}

// A new file beside the path, open for writing, under a name of its own ("." + name + ".tmp-" and
// six random characters), with exactly the mode whatever the umask.
FileDescriptor temporaryFileBeside(const fs::path& path, unsigned mode, fs::path& temporary) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::string pattern = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    const int made = ::mkostemp(pattern.data(), O_CLOEXEC);
    const int error = errno;
    FileDescriptor fd(made);
    if (fd.get() < 0) throwErrno(error, "Cannot create temporary file", path);
    temporary = pattern;
    if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throwErrno(error, "Cannot set file mode", temporary);
    }
    return fd;
}

// Every FileLock's descriptor, from its open to its close. A fork takes the list's mutex, so a
// child is never made between an open and its entry, nor between a close and its removal; the
// child closes the copies it inherited at once. The mutex is held only for an open or a close,
// never while a lock is awaited, so a fork waits for no save.
class LockDescriptors {
public:
    // Never destroyed: a thread may release a lock while the process exits.
    static LockDescriptors& shared() {
        static LockDescriptors* const descriptors = [] {
            auto* made = new LockDescriptors;
            ::pthread_atfork(beforeFork, afterForkInParent, afterForkInChild);
            return made;
        }();
        return *descriptors;
    }

    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, int>> open;  // entry, descriptor
    std::uint64_t added = 0;

private:
    static void beforeFork() { shared().mutex.lock(); }
    static void afterForkInParent() { shared().mutex.unlock(); }
    static void afterForkInChild() {
        LockDescriptors& descriptors = shared();
        for (const auto& [entry, fd] : descriptors.open) ::close(fd);
        descriptors.open.clear();
        descriptors.mutex.unlock();
    }
};

// Opens the lock file without waiting, creating it when missing; none when a lease on it must be
// given up first. A new lock file is made under a temporary name with its mode and then linked
// into place, so no other opener ever finds it with the umask's mode; link never follows or
// replaces what is already there.
std::optional<FileDescriptor> openLockFileNow(const fs::path& path) {
    constexpr int attempts = 8;  // each lost only to another creation, or to a removal
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // Opened for writing: where flock is carried by byte-range locks (NFS), an exclusive lock
        // needs a descriptor open for writing.
        const int opened = openKeptFileNow(path, O_RDWR);
        const int openError = errno;
        FileDescriptor fd(opened);
        if (fd.get() >= 0) return fd;
        if (openError == EWOULDBLOCK) return std::nullopt;
        if (openError != ENOENT) throwOpenError(openError, "Cannot open lock file", path);

        fs::path temporary;
        FileDescriptor created = temporaryFileBeside(path, 0600, temporary);
        const int linked = ::link(temporary.c_str(), path.c_str());
        const int error = errno;
        ::unlink(temporary.c_str());
        if (linked == 0) return created;
        if (error != EEXIST) throwErrno(error, "Cannot create lock file", path);
    }
    throwErrno(EAGAIN, "Cannot open lock file", path);
}

}  // namespace

fs::path userDataDirectory() {
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome && *dataHome) {
        fs::path path(dataHome);
        if (path.is_absolute()) return path;
    }
    return fs::path(homeDirectory()) / ".local" / "share";
}

void createDirectories(const fs::path& path, unsigned mode) {
    if (path.empty()) throwErrno(ENOENT, "Cannot create folder", path);
    fs::path current;
    for (const auto& part : path.lexically_normal()) {
        if (part.empty()) continue;  // the empty name after a trailing separator
        current /= part;
        if (part == current.root_path() || part == "." || part == "..") continue;
        const int made = ::mkdir(current.c_str(), static_cast<mode_t>(mode));
        const int error = errno;
        if (made == 0) {
            // The umask may have narrowed the mode; a new folder gets exactly the one asked for.
            if (::chmod(current.c_str(), static_cast<mode_t>(mode)) != 0) {
                const int chmodError = errno;
                throwErrno(chmodError, "Cannot set folder mode", current);
            }
            continue;
        }
        if (error == EEXIST) {
            if (!isDirectory(current)) throwErrno(ENOTDIR, "Cannot create folder", current);
            continue;
        }
        throwErrno(error, "Cannot create folder", current);
    }
}

void writeFileAtomically(const fs::path& path, std::string_view bytes, unsigned mode) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    fs::path temporary;
    FileDescriptor fd = temporaryFileBeside(path, mode, temporary);
    try {
        writeAll(fd.get(), bytes, temporary);
        if (::fsync(fd.get()) != 0) {
            const int error = errno;
            throwErrno(error, "Cannot sync file", temporary);
        }
        if (fd.close() != 0) {
            const int error = errno;
            throwErrno(error, "Cannot close file", temporary);
        }
        // Everything that can fail happens before the rename: once the new file is in place the
        // write has succeeded, so a failure after it must not be reported as one.
        const int openedFolder = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int openError = errno;
        FileDescriptor folderFD(openedFolder);
        if (folderFD.get() < 0) throwErrno(openError, "Cannot open folder", folder);
        if (::rename(temporary.c_str(), path.c_str()) != 0) {
            const int error = errno;
            throwErrno(error, "Cannot replace file", path);
        }
        // Best effort: the rename is done, and a failed sync of the folder cannot undo it.
        (void)::fsync(folderFD.get());
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

std::string readWholeFile(const fs::path& path) { return readFile(path, std::nullopt); }

std::string readWholeFile(const fs::path& path, std::size_t limit) { return readFile(path, limit); }

std::optional<std::string> readKeptFile(const fs::path& path, std::size_t limit) {
    int opened = openKeptFileNow(path, O_RDONLY);
    if (opened < 0 && errno == EWOULDBLOCK) opened = openKeptFileAfterLease(path, O_RDONLY);
    const int error = errno;
    FileDescriptor fd(opened);
    if (fd.get() < 0) {
        // Only these mean that nothing is there; any other error says nothing about the file.
        if (error == ENOENT || error == ENOTDIR) return std::nullopt;
        throwOpenError(error, "Cannot open file", path);
    }
    return readOpenFile(fd.get(), path, limit, true);
}

bool fileExists(const fs::path& path) {
    struct stat info{};
    if (::stat(path.c_str(), &info) == 0) return true;
    const int error = errno;
    // Only these mean that nothing is there; any other error says nothing about the file.
    if (error == ENOENT || error == ENOTDIR) return false;
    throwErrno(error, "Cannot reach file", path);
}

FileLock::FileLock(const fs::path& path) {
    LockDescriptors& descriptors = LockDescriptors::shared();
    // The lock's own descriptor is opened under the list's mutex, which never waits for a lease.
    // A lease is waited for by an open of its own outside the mutex, which stays open through the
    // next attempt: while a descriptor is open for writing no lease can be taken on the file
    // again. That descriptor never carries the lock, so a child that inherits it holds nothing.
    constexpr int attempts = 8;  // each lost to a new lease on a file put in the lock file's place
    FileDescriptor leaseWaitedFor(-1);
    for (int attempt = 0;; ++attempt) {
        {
            std::lock_guard guard(descriptors.mutex);
            if (std::optional<FileDescriptor> fd = openLockFileNow(path)) {
                requireRegularFile(fd->get(), path);
                entry_ = ++descriptors.added;
                descriptors.open.emplace_back(entry_, fd->get());
                fd_ = fd->release();
                break;
            }
        }
        if (attempt + 1 == attempts) throwErrno(EWOULDBLOCK, "Cannot open lock file", path);
        const int opened = openKeptFileAfterLease(path, O_RDWR);
        const int error = errno;
        leaseWaitedFor = FileDescriptor(opened);
        // A lock file removed meanwhile is made anew by the next attempt.
        if (opened < 0 && error != ENOENT) throwOpenError(error, "Cannot open lock file", path);
    }
    while (::flock(fd_, LOCK_EX) != 0) {
        const int error = errno;
        if (error == EINTR) continue;
        release();
        throwErrno(error, "Cannot lock file", path);
    }
}

FileLock::~FileLock() { release(); }

// Closing the descriptor releases the lock. A forked child that finds its entry gone has closed
// the descriptor already, and its number may name another file by now.
void FileLock::release() {
    LockDescriptors& descriptors = LockDescriptors::shared();
    std::lock_guard guard(descriptors.mutex);
    const auto found = std::find_if(descriptors.open.begin(), descriptors.open.end(),
                                    [this](const auto& open) { return open.first == entry_; });
    if (found == descriptors.open.end()) return;
    ::close(fd_);
    descriptors.open.erase(found);
}

}  // namespace quorlen
