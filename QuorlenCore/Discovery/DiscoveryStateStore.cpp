#include "QuorlenCore/Discovery/DiscoveryStateStore.h"

#include <string>
#include <utility>

#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/FileSystem.h"
#include "QuorlenCore/Platform/JSON.h"

namespace quorlen {

namespace {

std::filesystem::path lockFileOf(const std::filesystem::path& stateFile) {
    return stateFile.parent_path() / ("." + stateFile.filename().string() + ".lock");
}

}  // namespace

FileDiscoveryStateStore::FileDiscoveryStateStore(std::filesystem::path url) : url(std::move(url)) {}

std::optional<DiscoveryState> FileDiscoveryStateStore::load() {
    const std::optional<std::string> bytes = readKeptFile(url, maximumFileSize);
    if (!bytes) return std::nullopt;
    return DiscoveryState::decodeJSON(parseJSON(*bytes));
}

void FileDiscoveryStateStore::save(const DiscoveryState& state) {
    const std::filesystem::path folder = url.parent_path();
    if (!folder.empty()) createDirectories(folder, 0700);
    const std::string bytes = writeDefault(state.encodeJSON());

    // Another resolver or process may have kept a newer document since this one's resolver read
    // the file. A file that cannot be read says nothing of its version, so it is not replaced.
    const FileLock lock(lockFileOf(url));
    if (const std::optional<DiscoveryState> kept = load(); kept && kept->version > state.version) {
        throw VPNError::hmacVerificationFailed();
    }
    writeFileAtomically(url, bytes);
}

}  // namespace quorlen
