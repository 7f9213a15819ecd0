#pragma once

// Written by tools/make_seeds: the public keys that signed the seed documents.

namespace quorlen::fuzz {

inline constexpr const char* bootstrapPublicKey =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEotETwrJGXrVfPb+owpZXrraBsTSYCLGu+tBQWHnqorh+PWW7kBKiMM4SxfW+l7UR4DKKKO7pusHoo/H0zGpgug==";
inline constexpr const char* metadataPublicKey =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEOBOzYKzFZlt+WYclGcCsGolnVCQCuz+BBWl5C2Ybj47gODxDGblUAv+ittvjJ5PQkgW8LI7E21LzzMQnegq3uQ==";

}  // namespace quorlen::fuzz
