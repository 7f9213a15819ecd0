/*
 * Starts the program named by QUORLEN_ACCOUNT_BINARY with posix_spawn, feeds its standard input,
 * and collects its output, its errors and its exit status. A test typically writes lines, reads
 * replies, closes the input so that the tool sees end of file, and then calls wait(). Line reads
 * and the read to the end share the buffer pending_, so bytes that arrive behind a newline are
 * kept for the next read. The destructor closes the pipes, then kills and reaps a child whose
 * status was not collected.
 */
#pragma once

// The built QuorlenAccount run as a child process, its three standard streams on pipes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace quorlen {

class ToolProcess {
public:
    // Bounds every wait, so that a tool that hangs fails the test instead of stalling it.
    static constexpr std::chrono::seconds patience{60};

    ToolProcess(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment) {
        ::signal(SIGPIPE, SIG_IGN);  // a tool that stops reading must fail the test, not end it
        int in[2], out[2], err[2];
        // O_CLOEXEC keeps the parent's pipe ends out of the child. If the tool inherited in[1], it
        // would hold its own input open and never see end of file. The dup2 actions below produce
        // descriptors 0, 1 and 2 without that flag, so those three survive the exec.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);

        std::vector<std::string> argv{QUORLEN_ACCOUNT_BINARY};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::map<std::string, std::string> variables;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            std::string text(*entry);
            // Splits at the first '=' only: "A=1=2" becomes the name "A" with the value "1=2". An
            // entry without '=' is dropped.
            const auto equals = text.find('=');
            if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
        }
        // Applied after the inherited variables, so a value given by the test replaces one of the
        // same name.
        for (const auto& [name, value] : environment) variables[name] = value;
        std::vector<std::string> envp;
        for (const auto& [name, value] : variables) envp.push_back(name + "=" + value);

        // These arrays hold pointers into the strings of argv and envp, so neither vector may
        // change until posix_spawn has returned. Both arrays must end in a null pointer.
        std::vector<char*> argvPointers;
        for (std::string& a : argv) argvPointers.push_back(a.data());
        argvPointers.push_back(nullptr);
        std::vector<char*> envPointers;
        for (std::string& e : envp) envPointers.push_back(e.data());
        envPointers.push_back(nullptr);

        // posix_spawn returns the error number instead of setting errno, which is why the message
        // below is made from the result.
        const int spawned = ::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, argvPointers.data(), envPointers.data());
        // The parent gives up the child's pipe ends at once. While it still held out[1] or err[1],
        // a read would not reach end of file after the tool exits.
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        if (spawned != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(spawned));
        stdin_ = in[1];
        stdout_ = out[0];
        stderr_ = err[0];
    }

    ~ToolProcess() {
        closeInput();
        closeOutput();
        if (stderr_ >= 0) ::close(stderr_);
        // A set status_ means the child was already reaped and its pid may belong to another
        // process, so no signal is sent then. The waitpid after the kill keeps a zombie from being
        // left behind.
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    // Writes the bytes as they are (add "\n" yourself). False when the tool no longer reads.
    bool write(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // A pipe may take fewer bytes than offered, so each round continues at the first
            // unsent byte.
            const ssize_t n = ::write(stdin_, bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool send(const std::string& line) { return write(line + "\n"); }

    // The next line of standard output without its "\n"; none at its end or after `patience`.
    std::optional<std::string> readLine() {
        // One deadline covers the whole line, so a tool that trickles bytes without a newline
        // cannot extend it.
        const auto deadline = std::chrono::steady_clock::now() + patience;
        for (;;) {
            const auto end = pending_.find('\n');
            if (end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                // With "ab\ncd" pending, this call returns "ab" and leaves "cd". Text without a
                // final newline stays pending, and readRest() can still return it.
                pending_.erase(0, end + 1);
                return line;
            }
            if (!readMore(stdout_, pending_, deadline)) return std::nullopt;
        }
    }

    // Sends a line and returns the reply line.
    std::optional<std::string> exchange(const std::string& line) {
        if (!send(line)) return std::nullopt;
        return readLine();
    }

    void closeInput() {
        if (stdin_ >= 0) ::close(stdin_);
        // The value -1 makes a second close do nothing.
        stdin_ = -1;
    }
    void closeOutput() {
        if (stdout_ >= 0) ::close(stdout_);
        stdout_ = -1;
    }

    // Everything left on standard output until the tool closes it.
    std::string readRest() {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (readMore(stdout_, pending_, deadline)) {
        }
        std::string rest;
        // The swap empties pending_, so a later call does not return the same text again.
        rest.swap(pending_);
        return rest;
    }
    std::string readErrors() {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (readMore(stderr_, text, deadline)) {
        }
        return text;
    }

    // The exit status; -1 when the tool did not exit by itself (it is then killed) or died of a signal.
    int wait() {
        // A child can be reaped only once, so the first result is kept and later calls return it.
        if (!status_) {
            const auto deadline = std::chrono::steady_clock::now() + patience;
            int status = 0;
            for (;;) {
                const pid_t done = ::waitpid(pid_, &status, WNOHANG);
                if (done == pid_) break;
                if (std::chrono::steady_clock::now() > deadline) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, &status, 0);
                    status_ = -1;
                    return *status_;
                }
                ::usleep(2000);
            }
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return *status_;
    }

private:
    // Appends the bytes of one successful read and returns true. A closed descriptor, a passed
    // deadline, end of file and an error all give false, and callers cannot tell them apart.
    static bool readMore(int fd, std::string& into, std::chrono::steady_clock::time_point deadline) {
        if (fd < 0) return false;
        for (;;) {
            // Computed anew in each round, so a retry after an interrupted call gets only the time
            // that remains.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd entry{fd, POLLIN, 0};
            const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return false;
            char buffer[65536];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            into.append(buffer, static_cast<std::size_t>(n));
            return true;
        }
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
    std::string pending_;
    // Empty until the child has been reaped.
    std::optional<int> status_;
};

}  // namespace quorlen
