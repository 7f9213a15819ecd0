// The tool's input: the line reader over the raw bytes, then parseCommand on every line it gives
// and on the whole input as one line.
#include <sstream>

#include "FuzzFixtures.h"
#include "QuorlenAccount/AccountTool.h"
#include "QuorlenAccount/Command.h"
#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/JSON.h"

namespace {

void parse(std::string_view line) {
    try {
        quorlen::parseCommand(line);
    } catch (const quorlen::VPNError&) {
    } catch (const quorlen::JSONParseError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = quorlen::fuzz::bytes(data, size);
    parse(input);
    std::istringstream in{std::string(input)};
    quorlen::CommandLineReader reader(in, 256);  // a small limit, so that over-long lines occur
    while (std::optional<quorlen::CommandLineReader::Line> line = reader.next()) {
        if (line->tooLarge && !line->text.empty()) __builtin_trap();
        // At most the limit and a "\r", each byte perhaps one U+FFFD (three bytes).
        if (line->text.size() > 3 * 257) __builtin_trap();
        if (!line->tooLarge) parse(line->text);
    }
    return 0;
}
