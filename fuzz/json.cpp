// The generic parser and the canonical writer: whatever parses writes (unless it holds an
// infinity), and its canonical text parses again to an equal value that writes the same text.
// The one exception is a floating negative zero: the canonical form writes it "-0" (the shortest
// form without its ".0"), which reads back as the integer 0; from then on the text is stable.
#include <cmath>

#include "FuzzFixtures.h"
#include "QuorlenCore/Platform/JSON.h"

namespace {

bool holdsNegativeZero(const quorlen::JSONValue& value) {
    using Kind = quorlen::JSONValue::Kind;
    switch (value.kind()) {
        case Kind::floating: return value.asDouble() == 0 && std::signbit(value.asDouble());
        case Kind::array:
            for (const quorlen::JSONValue& element : value.asArray()) {
                if (holdsNegativeZero(element)) return true;
            }
            return false;
        case Kind::object:
            for (const auto& member : value.asObject()) {
                if (holdsNegativeZero(member.second)) return true;
            }
            return false;
        default: return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorlen;
    JSONValue value;
    try {
        value = parseJSON(fuzz::bytes(data, size));
    } catch (const JSONParseError&) {
        return 0;
    }
    std::string first;
    try {
        first = writeCanonical(value);
    } catch (const JSONWriteError&) {
        return 0;  // a number beyond the double range
    }
    writeDefault(value);
    writeSortedEscaped(value);
    const JSONValue again = parseJSON(first);  // must not throw
    if (!(again == value)) __builtin_trap();
    const std::string second = writeCanonical(again);
    if (second != first && !holdsNegativeZero(value)) __builtin_trap();
    if (writeCanonical(parseJSON(second)) != second) __builtin_trap();
    return 0;
}
