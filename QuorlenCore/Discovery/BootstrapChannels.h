#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorlen {

// The wrappers a channel may deliver a signed discovery document in: a bundle (a tagged JSON
// object holding the envelope) and an armoured block (base64 between two marker lines, made to
// survive mail bodies, quoting and quoted-printable). All functions are pure: any thread.
// (The list of fallback channels, `sources`, is declared with BootstrapFallbackSource.)
namespace BootstrapChannels {

inline constexpr const char* armorBeginLine = "-----BEGIN QUORLEN SIGNED BOOTSTRAP-----";
inline constexpr const char* armorEndLine = "-----END QUORLEN SIGNED BOOTSTRAP-----";
inline constexpr const char* bundleFormat = "quorlen-bootstrap-bundle-v1";
// Bounds the input of unwrapBundle and what one armoured block may decode to, in bytes.
inline constexpr std::size_t maximumSize = 524288;

// The envelope inside an armoured block or a bundle of this format (re-written as compact JSON),
// or the input unchanged when it is neither. Throws VPNError::hmacVerificationFailed for input
// over maximumSize, a faulty armoured block or a bundle whose "bootstrap" is not a JSON object or
// array, and the JSON writer's error.
std::string unwrapBundle(std::string_view bytes);

// The bytes inside the first armoured block of the text. Throws VPNError::hmacVerificationFailed
// when there is no begin marker, no end marker after it, the body is not strict base64, or it
// decodes to more than maximumSize bytes.
std::string decodeArmor(std::string_view text);

// decodeArmor, then unwrapBundle of its result.
std::string unwrapArmored(std::string_view text);

// The "public_nodes" member of a bundle of this format as compact JSON, or nullopt for anything
// else (not JSON, not a bundle, no member, a member that is not an object or array). Never throws.
std::optional<std::string> publicNodes(std::string_view bytes) noexcept;

}  // namespace BootstrapChannels

}  // namespace quorlen
