// The TXT chunk reassembly: one text per input line.
#include <vector>

#include "FuzzFixtures.h"
#include "QuorlenCore/Discovery/DNSTXTBootstrapSource.h"
#include "QuorlenCore/Model/VPNError.h"

// Splits the input at newlines into texts, has reassembleTXTChunks join them, and traps if the
// document is longer than maximumDocumentSize.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorlen;
    std::string_view input = fuzz::bytes(data, size);
    std::vector<std::string> texts;
    // An empty line becomes an empty text: "a", newline, newline, "b" gives three texts.
    for (std::size_t end; (end = input.find('\n')) != std::string_view::npos; input.remove_prefix(end + 1)) {
        texts.emplace_back(input.substr(0, end));
    }
    // Keeps a last line that has no newline; input ending in one adds nothing here.
    if (!input.empty()) texts.emplace_back(input);
    try {
        const std::string document = DNSTXTBootstrapSource::reassembleTXTChunks(texts);
        if (document.size() > DNSTXTBootstrapSource::maximumDocumentSize) __builtin_trap();
    } catch (const VPNError&) {
    }
    return 0;
}
