#pragma once

// Randomness from OpenSSL's RAND_bytes (used only inside Random.cpp).

#include <cstddef>
#include <string>

namespace quorlen {

std::string randomBytes(std::size_t count);
// A random (version 4) UUID, "XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX" in upper case.
std::string randomUUIDString();
// A uniform real in [low, high].
double randomUniform(double low, double high);

}  // namespace quorlen
