#pragma once

// Runs a piece of a test as a user that permission checks apply to. Root passes every check on
// folder modes, so a test that needs a folder it may not read or search drops to user "nobody"
// (65534) in a child process; any other user runs the piece as itself, also in a child.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

namespace quorlen {

// The user the piece runs as: 65534 when the test runs as root, else the current user.
uid_t unprivilegedUser();
// Gives the path to the unprivileged user (only when the test runs as root, else it is theirs).
void handToUnprivilegedUser(const std::filesystem::path& path);
// Runs body in a forked child as unprivilegedUser() and returns the text it returned. An
// exception from body comes back as "exception: " + what(); a child that could not drop its
// privileges or ended abnormally as a text that says so.
std::string runAsUnprivilegedUser(const std::function<std::string()>& body);

}  // namespace quorlen
