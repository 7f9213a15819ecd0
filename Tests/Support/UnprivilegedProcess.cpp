/*
 * Runs a callable in a forked child that has given up root and carries the text it returns back to
 * the caller over a pipe. The child sends success and failure alike as plain text and then exits;
 * the parent reads to end of file, reaps the child and checks its status. A path the child is to
 * own must be handed over beforehand, while the caller is still root.
 */
#include "Tests/Support/UnprivilegedProcess.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>

namespace quorlen {

namespace {

constexpr uid_t nobody = 65534;

void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        done += static_cast<std::size_t>(written);
    }
}

}  // namespace

uid_t unprivilegedUser() { return ::geteuid() == 0 ? nobody : ::geteuid(); }

void handToUnprivilegedUser(const std::filesystem::path& path) {
    if (::geteuid() != 0) return;
    // lchown acts on a symbolic link itself and leaves the link's target alone.
    if (::lchown(path.c_str(), nobody, nobody) != 0)
        throw std::system_error(errno, std::generic_category(), "Cannot hand over " + path.string());
}

std::string runAsUnprivilegedUser(const std::function<std::string()>& body) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    const pid_t child = ::fork();
    if (child < 0) {
        // close may overwrite errno, so the fork error is saved first.
        const int error = errno;
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        throw std::system_error(error, std::generic_category(), "fork");
    }
    if (child == 0) {
        ::close(pipeEnds[0]);
        std::string outcome;
        // The groups go before the user, because after setuid the process may no longer change
        // them.
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0 || ::getuid() != nobody)) {
            outcome = "cannot drop privileges";
        } else {
            try {
                outcome = body();
            } catch (const std::exception& error) {
                outcome = std::string("exception: ") + error.what();
            } catch (...) {
                outcome = "exception of an unknown type";
            }
        }
        writeAll(pipeEnds[1], outcome);
        ::_exit(0);  // no exit handlers: they belong to the parent (the test runner, sanitizers)
    }
    ::close(pipeEnds[1]);
    std::string outcome;
    char buffer[4096];
    // Reading to the end comes before waitpid: a child with more text than the pipe holds would
    // block in write and never exit.
    for (;;) {
        const ssize_t got = ::read(pipeEnds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        outcome.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipeEnds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child ended abnormally (status " + std::to_string(status) + "): " + outcome;
    return outcome;
}

}  // namespace quorlen
