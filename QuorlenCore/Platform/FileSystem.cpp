#include "QuorlenCore/Platform/FileSystem.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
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
            if (errno == EINTR) continue;
            throwErrno(errno, "Cannot write file", path);
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

std::string readFile(const fs::path& path, std::optional<std::size_t> limit) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throwErrno(errno, "Cannot open file", path);
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0) throwErrno(errno, "Cannot read file", path);
    if (S_ISDIR(info.st_mode)) throwErrno(EISDIR, "Cannot read file", path);
    // A size known up front refuses a large file without reading it.
    if (limit && S_ISREG(info.st_mode) && static_cast<std::uintmax_t>(info.st_size) > *limit)
        throwErrno(EFBIG, "File too large", path);

    std::string contents;
    char buffer[65536];
    for (;;) {
        std::size_t want = sizeof buffer;
        // The file may grow while it is read: never take more than one byte past the limit.
        if (limit && *limit - contents.size() < want - 1) want = *limit - contents.size() + 1;
        const ssize_t got = ::read(fd.get(), buffer, want);
        if (got < 0) {
            if (errno == EINTR) continue;
            throwErrno(errno, "Cannot read file", path);
        }
        if (got == 0) break;
        contents.append(buffer, static_cast<std::size_t>(got));
        if (limit && contents.size() > *limit) throwErrno(EFBIG, "File too large", path);
    }
    return contents;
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
        if (::mkdir(current.c_str(), static_cast<mode_t>(mode)) == 0) {
            // The umask may have narrowed the mode; a new folder gets exactly the one asked for.
            if (::chmod(current.c_str(), static_cast<mode_t>(mode)) != 0)
                throwErrno(errno, "Cannot set folder mode", current);
            continue;
        }
        const int error = errno;
        if (error == EEXIST) {
            if (!isDirectory(current)) throwErrno(ENOTDIR, "Cannot create folder", current);
            continue;
        }
        throwErrno(error, "Cannot create folder", current);
    }
}

void writeFileAtomically(const fs::path& path, std::string_view bytes, unsigned mode) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::string pattern = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    FileDescriptor fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (fd.get() < 0) throwErrno(errno, "Cannot create temporary file", path);
    const fs::path temporary(pattern);
    try {
        if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) throwErrno(errno, "Cannot set file mode", temporary);
        writeAll(fd.get(), bytes, temporary);
        if (::fsync(fd.get()) != 0) throwErrno(errno, "Cannot sync file", temporary);
        if (fd.close() != 0) throwErrno(errno, "Cannot close file", temporary);
        // Everything that can fail happens before the rename: once the new file is in place the
        // write has succeeded, so a failure after it must not be reported as one.
        FileDescriptor folderFD(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folderFD.get() < 0) throwErrno(errno, "Cannot open folder", folder);
        if (::rename(temporary.c_str(), path.c_str()) != 0) throwErrno(errno, "Cannot replace file", path);
        // Best effort: the rename is done, and a failed sync of the folder cannot undo it.
        (void)::fsync(folderFD.get());
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

std::string readWholeFile(const fs::path& path) { return readFile(path, std::nullopt); }

std::string readWholeFile(const fs::path& path, std::size_t limit) { return readFile(path, limit); }

bool fileExists(const fs::path& path) {
    struct stat info{};
    if (::stat(path.c_str(), &info) == 0) return true;
    // Only these mean that nothing is there; any other error says nothing about the file.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throwErrno(errno, "Cannot reach file", path);
}

FileLock::FileLock(const fs::path& path) {
    // Opened for writing: where flock is carried by byte-range locks (NFS), an exclusive lock
    // needs a descriptor open for writing.
    FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) throwErrno(errno, "Cannot open lock file", path);
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) throwErrno(errno, "Cannot lock file", path);
    }
    fd_ = fd.release();
}

// Closing the descriptor releases the lock.
FileLock::~FileLock() { ::close(fd_); }

}  // namespace quorlen
