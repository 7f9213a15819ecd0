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
    // unchanged, and then the previous state is still whole. A store shared beyond one resolver
    // refuses a state older than the one it keeps (the file store does), by throwing: the
    // resolver takes that as any failed save. Called from the resolver only.
    virtual void save(const DiscoveryState& state) = 0;
};

// One JSON file per deployment. Holds no cache: every call goes to the file. Several stores,
// resolvers and processes may share the file; a save reads, compares and replaces it under an
// advisory lock on the lock file beside it ("." + its name + ".lock", empty, created with mode 0600
// by the first save and left in place), so that their saves never interleave. A forked child
// never holds a save's lock that it inherited (FileLock).
class FileDiscoveryStateStore final : public DiscoveryStateStoring {
public:
    // The largest state file that is read.
    static constexpr std::size_t maximumFileSize = 4 * 1024 * 1024;

    explicit FileDiscoveryStateStore(std::filesystem::path url);

    // None only when nothing is at the path (no such file, or a file in place of one of its
    // folders); nothing is created. A file that cannot be reached, read or decoded throws
    // (std::filesystem/system errors, JSONParseError, DecodingError) and is left alone; so do a
    // link in its place (never followed) and anything but a regular file, at once (a FIFO there
    // is never waited on). A lease on the file is waited for, as by any open.
    std::optional<DiscoveryState> load() override;
    // Creates the folder (mode 0700, parents too; an existing folder keeps its mode), then, under
    // the lock: reads the file, and replaces it atomically (a reader sees the whole old file or
    // the whole new one) unless it holds a higher version, which refuses the save with
    // VPNError::hmacVerificationFailed, as for any older document. An equal or lower version is
    // replaced: among those the last save wins. A file that cannot be read or decoded throws its
    // load error and is left alone. Every failure leaves the file as it was.
    void save(const DiscoveryState& state) override;

    std::filesystem::path url;  // the state file
};

}  // namespace quorlen
