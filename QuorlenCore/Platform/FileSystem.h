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

}  // namespace quorlen
