/*
 * Keeps one discovery state as a JSON file, parsing it afresh on each load and replacing it whole
 * on each save.
 */
#include "QuorlenCore/Discovery/DiscoveryStateStore.h"

#include <string>
#include <utility>

#include "QuorlenCore/Platform/FileSystem.h"
#include "QuorlenCore/Platform/JSON.h"

namespace quorlen {

FileDiscoveryStateStore::FileDiscoveryStateStore(std::filesystem::path url) : url(std::move(url)) {}

std::optional<DiscoveryState> FileDiscoveryStateStore::load() {
    if (!fileExists(url)) return std::nullopt;
    const std::string bytes = readWholeFile(url, maximumFileSize);
    return DiscoveryState::decodeJSON(parseJSON(bytes));
}

void FileDiscoveryStateStore::save(const DiscoveryState& state) {
    const std::filesystem::path folder = url.parent_path();
    // A bare file name such as state.json has an empty parent path, so there is no folder to
    // create.
    if (!folder.empty()) createDirectories(folder, 0700);
    writeFileAtomically(url, writeDefault(state.encodeJSON()));
}

}  // namespace quorlen
