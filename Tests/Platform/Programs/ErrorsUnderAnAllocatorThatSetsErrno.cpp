// Runs failing file calls under an allocator that leaves errno at ENOMEM after every allocation
// that succeeds, as glibc's malloc does when it falls back from brk to mmap. A message built
// before errno is read then reports "Cannot allocate memory" in place of the call's own error.
// Takes a folder of its own to work in; prints one line per case: its name, the error's code
// and its what(), separated by '|'.

#include "QuorlenCore/Platform/FileSystem.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <system_error>

namespace {

bool clobbering = false;  // the program runs one thread

void* allocate(std::size_t size) {
    void* block = std::malloc(size ? size : 1);
    if (!block) throw std::bad_alloc();
    if (clobbering) errno = ENOMEM;
    return block;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    namespace fs = std::filesystem;
    const fs::path root = argv[1];
    fs::create_symlink(root / "missing", root / "dangling");
    fs::create_symlink(root / "missing", root / "lock-link");
    fs::create_symlink("loop", root / "loop");
    fs::create_directory(root / "folder");

    const std::pair<const char*, std::function<void()>> cases[] = {
        {"kept file: a dangling link", [&] { quorlen::readKeptFile(root / "dangling", 1024); }},
        {"lock file: a dangling link", [&] { quorlen::FileLock lock(root / "lock-link"); }},
        {"lock file: a missing folder", [&] { quorlen::FileLock lock(root / "missing" / "lock"); }},
        {"read: a missing file", [&] { quorlen::readWholeFile(root / "missing"); }},
        {"write: a missing folder", [&] { quorlen::writeFileAtomically(root / "missing" / "file", "bytes"); }},
        {"write: a folder in place of the file", [&] { quorlen::writeFileAtomically(root / "folder", "bytes"); }},
        {"exists: a link that loops", [&] { quorlen::fileExists(root / "loop"); }},
    };
    for (const auto& [name, call] : cases) {
        std::optional<std::system_error> failure;
        clobbering = true;
        try {
            call();
        } catch (const std::system_error& error) {
            failure = error;
        }
        clobbering = false;
        if (failure) {
            std::printf("%s|%d|%s\n", name, failure->code().value(), failure->what());
        } else {
            std::printf("%s|none|\n", name);
        }
    }
    return 0;
}
