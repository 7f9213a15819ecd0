#pragma once

#include <filesystem>
#include <optional>

#include "QuorlenCore/Discovery/DiscoveryState.h"

namespace quorlen {

// Where the resolver keeps its last accepted document between runs.
class DiscoveryStateStoring {
public:
    virtual ~DiscoveryStateStoring() = default;
    // The kept state, or none when nothing was kept yet. Blocks on the file system; throws its
    // errors and the JSON reader's unchanged. Called from the resolver only.
    virtual std::optional<DiscoveryState> load() = 0;
    // Replaces the kept state. Blocks; throws the file system's and the writer's errors
    // unchanged, and then the previous state is still whole. Called from the resolver only.
    virtual void save(const DiscoveryState& state) = 0;
};

// One JSON file per deployment. Holds no lock and no cache: every call goes to the file.
class FileDiscoveryStateStore final : public DiscoveryStateStoring {
public:
    // The largest state file that is read.
    static constexpr std::size_t maximumFileSize = 4 * 1024 * 1024;

    explicit FileDiscoveryStateStore(std::filesystem::path url);

    // None only when nothing is at the path (no such file, or a file in place of one of its
    // folders); nothing is created. A file that cannot be reached, read or decoded throws
    // (std::filesystem/system errors, JSONParseError, DecodingError) and is left alone.
    std::optional<DiscoveryState> load() override;
    // Creates the folder (mode 0700, parents too; an existing folder keeps its mode), then
    // replaces the file atomically: a reader sees the whole old file or the whole new one.
    void save(const DiscoveryState& state) override;

    std::filesystem::path url;  // the state file
};

}  // namespace quorlen
