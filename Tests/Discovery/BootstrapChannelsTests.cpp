/*
 * Checks how a bootstrap document is recovered from the wrappings it may travel in: a JSON bundle,
 * or base64 text between marker lines that mail programs may have altered. Unwrapping either
 * returns the inner envelope, passes unrecognised input through, or fails with the verification
 * error, and the tests pin down which input gets which outcome. The fixture signs one envelope and
 * bundles it, and the tests derive their inputs from those two texts. Size limits are tried at the
 * last accepted byte and one beyond it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "QuorlenCore/Discovery/BootstrapChannels.h"
#include "QuorlenCore/Discovery/PublicDocument.h"
#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/Base64.h"
#include "QuorlenCore/Platform/JSON.h"
#include "Tests/Support/DiscoverySigning.h"

namespace quorlen {
namespace {

// Gives false both when nothing is thrown and when a different VPNError arrives. Exceptions of
// other types are not caught and fail the running test.
bool isVerificationFailure(const std::function<void()>& body) {
    try {
        body();
    } catch (const VPNError& e) {
        return e == VPNError::hmacVerificationFailed();
    }
    return false;
}

// The search resumes behind the inserted text, so replacing "\n" by "\n> " does not find its own
// line feed again. `from` must not be empty, because an empty match would be found for ever.
std::string replacingAll(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The marker lines as publishers write them; written out here, so that a changed character in
// the code's markers makes every block below unreadable.
const std::string kBeginLine = "-----BEGIN QUORLEN SIGNED BOOTSTRAP-----";
const std::string kEndLine = "-----END QUORLEN SIGNED BOOTSTRAP-----";

// Base64 text of `body` framed by the markers, in lines of `width`, each line ended by `eol`.
std::string block(const std::string& body, std::size_t width, const std::string& eol = "\n") {
    // The width must be above 0 or the loop below never advances. An empty body gives the two
    // marker lines with nothing between them, and a width beyond the encoded length gives a single
    // line.
    const std::string encoded = base64Encode(body);
    std::string text = kBeginLine + eol;
    for (std::size_t at = 0; at < encoded.size(); at += width) text += encoded.substr(at, width) + eol;
    return text + kEndLine + eol;
}

// Members are initialised in the order they are declared, and the later ones use the earlier: the
// envelope needs the key and the time, the bundle needs the envelope and the nodes. Reordering
// them would read members that are not yet built. One key serves as both bootstrap and metadata
// key, and the fixed time lets a test verify the envelope at the very moment it was dated.
class BootstrapChannelsTest : public ::testing::Test {
protected:
    const Date now{1700000000};
    DiscoverySigningKey key;
    DiscoveryConfiguration configuration = DiscoverySigning::configuration(key, key);
    const std::string envelope = DiscoverySigning::signManifest(key, DocumentFields::at(now), {"https://api.example"});
    const JSONValue nodes = parseJSON(R"([{"id":"n1","host":"a.example/x"}])");
    const std::string bundle = DiscoverySigning::bundle(envelope, nodes);
};

TEST_F(BootstrapChannelsTest, Constants) {
    EXPECT_EQ(std::string(BootstrapChannels::armorBeginLine), "-----BEGIN QUORLEN SIGNED BOOTSTRAP-----");
    EXPECT_EQ(std::string(BootstrapChannels::armorEndLine), "-----END QUORLEN SIGNED BOOTSTRAP-----");
    // The lengths count the five dashes at either end: 5 + 30 + 5 = 40 for the begin line, and two
    // fewer for the end line, as END is shorter than BEGIN.
    EXPECT_EQ(std::string(BootstrapChannels::armorBeginLine).size(), 40u);
    EXPECT_EQ(std::string(BootstrapChannels::armorEndLine).size(), 38u);
    EXPECT_EQ(std::string(BootstrapChannels::bundleFormat), "quorlen-bootstrap-bundle-v1");
    // This is 512 * 1024 bytes.
    EXPECT_EQ(BootstrapChannels::maximumSize, 524288u);
}

TEST_F(BootstrapChannelsTest, BundleYieldsItsEnvelope) {
    const std::string unwrapped = BootstrapChannels::unwrapBundle(bundle);
    // Compared as parsed values, since unwrapping writes the envelope anew and its text may differ
    // from the signed original.
    EXPECT_EQ(parseJSON(unwrapped), parseJSON(envelope));
    EXPECT_EQ(unwrapped, writeDefault(parseJSON(envelope)));  // compact
    // The re-written envelope still verifies: the signature covers field values, not JSON text.
    EXPECT_NO_THROW(PublicDocument::verify(unwrapped, now, configuration, "bootstrap", 0));

    // Member order is free.
    const std::string reordered = R"({"bootstrap":)" + envelope + R"(,"public_nodes":{},"format":"quorlen-bootstrap-bundle-v1"})";
    // "public_nodes" is an empty object here and stands between the other two members, neither of
    // which affects the result.
    EXPECT_EQ(parseJSON(BootstrapChannels::unwrapBundle(reordered)), parseJSON(envelope));
}

TEST_F(BootstrapChannelsTest, UnrecognisedInputPassesThroughUnchanged) {
    // Each of these is returned byte for byte, so a caller can hand over fetched bytes without
    // knowing whether they are a bundle. The format name must match exactly, including case, and a
    // bundle inside an array is not looked for. The length 14 in the input that is not UTF-8
    // counts its two leading bytes and the 12 characters of JSON.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"bare envelope", envelope},
        {"bare envelope with spacing", " \n" + envelope + "\n"},
        {"other format", DiscoverySigning::bundle(envelope, nodes, "quorlen-bootstrap-bundle-v2")},
        {"format in other case", DiscoverySigning::bundle(envelope, nodes, "Quorlen-Bootstrap-Bundle-V1")},
        {"format not a string", R"({"format":1,"bootstrap":)" + envelope + "}"},
        {"no format", R"({"bootstrap":)" + envelope + "}"},
        {"no bootstrap", R"({"format":"quorlen-bootstrap-bundle-v1","public_nodes":[]})"},
        {"array", "[" + bundle + "]"},
        {"not JSON", "not json at all"},
        {"bare string", R"("quorlen-bootstrap-bundle-v1")"},
        {"not UTF-8", std::string("\xFF\xFE{\"format\":1}", 14)},
        {"empty", ""},
    };
    for (const auto& [name, input] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(BootstrapChannels::unwrapBundle(input), input);
    }
}

TEST_F(BootstrapChannelsTest, BundleWhoseEnvelopeIsNoDocumentFails) {
    // Here the format is recognised and "bootstrap" is present, so a value that is not an object
    // is an error. A null counts as present, whereas a bundle that lacks the member passes through
    // unchanged, as the test above shows.
    for (const char* value : {R"("text")", "3", "null", "false"}) {
        SCOPED_TRACE(value);
        const std::string input = std::string(R"({"format":"quorlen-bootstrap-bundle-v1","bootstrap":)") + value + "}";
        EXPECT_TRUE(isVerificationFailure([&] { BootstrapChannels::unwrapBundle(input); }));
    }
}

TEST_F(BootstrapChannelsTest, SizeLimitComesFirst) {
    std::string input = bundle;
    // Trailing spaces leave the JSON valid, so the text can be grown to exactly 524288 bytes and
    // still unwrap. The single space added afterwards is enough to make it fail.
    input.resize(BootstrapChannels::maximumSize, ' ');
    EXPECT_EQ(parseJSON(BootstrapChannels::unwrapBundle(input)), parseJSON(envelope));
    input.push_back(' ');
    EXPECT_TRUE(isVerificationFailure([&] { BootstrapChannels::unwrapBundle(input); }));
    // Text like this would pass through unchanged if it were shorter, so the failure shows that
    // the size is checked before the content.
    EXPECT_TRUE(isVerificationFailure([&] { BootstrapChannels::unwrapBundle(std::string(524289, 'x')); }));
}

TEST_F(BootstrapChannelsTest, ArmouredInputInsideFetchedBytes) {
    // An armoured envelope comes back exactly as it was encoded, while an armoured bundle is
    // unwrapped further and rewritten, which is why that case is compared as parsed JSON.
    EXPECT_EQ(BootstrapChannels::unwrapBundle("Subject: x\n\n" + DiscoverySigning::armor(envelope)), envelope);
    EXPECT_EQ(BootstrapChannels::unwrapBundle("Subject: x\r\n\r\n" + block(envelope, 76, "\r\n")), envelope);
    EXPECT_EQ(parseJSON(BootstrapChannels::unwrapBundle(DiscoverySigning::armor(bundle))), parseJSON(envelope));
    // Armour around armour is unwrapped again.
    EXPECT_EQ(BootstrapChannels::unwrapBundle(DiscoverySigning::armor(DiscoverySigning::armor(envelope))), envelope);
    // Once the begin marker is there, a broken block fails even when the text is JSON.
    const std::string json = R"({"note":")" + kBeginLine + R"("})";
    // The text holds a begin marker but no end marker. Treating it as plain JSON would have
    // returned it unchanged.
    EXPECT_TRUE(isVerificationFailure([&] { BootstrapChannels::unwrapBundle(json); }));

    EXPECT_EQ(parseJSON(BootstrapChannels::unwrapArmored(DiscoverySigning::armor(bundle))), parseJSON(envelope));
    // The bare envelope that unwrapBundle lets through is refused here, because this entry point
    // demands armour.
    EXPECT_TRUE(isVerificationFailure([&] { BootstrapChannels::unwrapArmored(envelope); }));
}

// A valid text must decode to the fixture's bundle. The exception is the case named "empty body",
// which the loop below recognises by that name and expects to decode to an empty string.
struct ArmorCase {
    const char* name;
    std::string text;
    bool valid;
};

TEST_F(BootstrapChannelsTest, DecodeArmorToleratesMailTransport) {
    const std::string plain = block(bundle, 64);
    const std::string& begin = kBeginLine;
    const std::string& end = kEndLine;
    const std::string encoded = base64Encode(bundle);
    const std::string first = encoded.substr(0, 40);
    // Joined again, the two parts give the whole encoded text. The bundle has to encode to at
    // least 40 characters, or this substr would throw.
    const std::string rest = encoded.substr(40);

    // Quoted-printable: lines broken by "=" CR LF inside the base64 text.
    std::string softBroken = begin + "\r\n";
    // The last piece gets a soft break as well, so the blank line added afterwards is what puts
    // the end marker on a line of its own. If the base64 text ends in padding, the soft break's
    // "=" follows that padding.
    for (std::size_t at = 0; at < encoded.size(); at += 30) softBroken += encoded.substr(at, 30) + "=\r\n";
    softBroken += "\r\n" + end + "\r\n";

    // White space is accepted next to the markers but not within the body, at a line's start or
    // end or in its middle. Quote marks are removed only where they begin a line, and a soft break
    // counts only with CR LF. The dashes closing the begin marker cannot also open the end marker.
    // Removing padding is harmless only when the encoded text had none, so that case works out its
    // own expectation.
    const std::vector<ArmorCase> cases = {
        {"plain", plain, true},
        {"one long line", block(bundle, 100000), true},
        {"lines of one character", block(bundle, 1), true},
        {"CR LF line ends", block(bundle, 76, "\r\n"), true},
        {"text around", "From: ops\r\nSubject: Quorlen bootstrap\r\n\r\nHello,\n" + plain + "\nBye\n", true},
        {"quoted once", "> " + replacingAll(plain, "\n", "\n> "), true},
        {"quoted twice", "> > " + replacingAll(plain, "\n", "\n> > "), true},
        {"quoting without spaces", ">>" + replacingAll(plain, "\n", "\n>>"), true},
        {"quoted-printable soft breaks", softBroken, true},
        {"empty lines", begin + "\n\n" + first + "\n\n\n" + rest + "\n\n" + end, true},
        {"white space before and after", begin + " \t\n  \t" + first + "\n" + rest + " \t \n" + end, true},
        {"body starts on the marker line", begin + first + "\n" + rest + "\n" + end, true},
        {"marker inside longer lines", "xx" + begin + "\n" + encoded + "\n" + end + "yy", true},
        {"end marker on the last body line", begin + "\n" + encoded + end, true},
        {"end marker before the block is ignored", end + "\n" + plain, true},
        {"soft break with a bare line feed", replacingAll(softBroken, "=\r\n", "=\n"), false},
        {"tab-indented body line", begin + "\n" + first + "\n\t" + rest + "\n" + end, false},
        {"space at the end of a body line", begin + "\n" + first + " \n" + rest + "\n" + end, false},
        {"space inside a body line", begin + "\n" + first.substr(0, 10) + " " + first.substr(10) + "\n" + rest + "\n" + end,
         false},
        {"quoting after text", begin + "\n" + first + "\nx> " + rest + "\n" + end, false},
        {"no begin marker", encoded + "\n" + end, false},
        {"begin marker in other case", "-----begin quorlen signed bootstrap-----\n" + encoded + "\n" + end, false},
        {"no end marker", begin + "\n" + encoded + "\n", false},
        {"end marker overlapping the begin marker", "-----BEGIN QUORLEN SIGNED BOOTSTRAP-----END QUORLEN SIGNED BOOTSTRAP-----",
         false},
        {"not base64", begin + "\nnot*base64\n" + end, false},
        {"missing padding", begin + "\n" + replacingAll(encoded, "=", "") + "\n" + end,
         encoded.find('=') == std::string::npos},
        {"empty body", begin + "\n\n" + end, true},
    };
    for (const ArmorCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.valid) {
            EXPECT_TRUE(isVerificationFailure([&] { BootstrapChannels::decodeArmor(c.text); }));
            continue;
        }
        // Catching here reports the exception under the case's name and lets the remaining cases
        // run.
        try {
            const std::string decoded = BootstrapChannels::decodeArmor(c.text);
            EXPECT_EQ(decoded, std::string(c.name) == std::string("empty body") ? "" : bundle);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

// With CR LF line ends the "=" padding at the end of the last body line is followed by CR LF,
// exactly like a soft break; removing it as one would refuse two of three documents sent by mail.
TEST_F(BootstrapChannelsTest, DecodeArmorKeepsPaddingBeforeCRLF) {
    // The small bodies encode to "YQ==", "YWI=" and "YWJj", thus with two, one and no padding
    // characters. The bundle with nothing, one or two characters added covers the same three
    // remainders, whatever its own length.
    for (const std::string& body : {std::string("a"), std::string("ab"), std::string("abc"), bundle, bundle + "x", bundle + "xy"}) {
        SCOPED_TRACE(body.size() % 3);
        EXPECT_EQ(BootstrapChannels::decodeArmor(block(body, 76, "\r\n")), body);
        EXPECT_EQ(BootstrapChannels::decodeArmor("> " + replacingAll(block(body, 76, "\r\n"), "\n", "\n> ")), body);

        // Soft breaks inside the lines, and a padded last line.
        const std::string encoded = base64Encode(body);
        std::string text = kBeginLine + "\r\n";
        for (std::size_t at = 0; at < encoded.size(); at += 30) {
            // Only lines with more text after them get a soft break. "a" fits on one line and ends
            // as "YQ==" CR LF, where both "=" are padding and must survive.
            text += encoded.substr(at, 30) + (at + 30 < encoded.size() ? "=\r\n" : "\r\n");
        }
        text += kEndLine + "\r\n";
        EXPECT_EQ(BootstrapChannels::decodeArmor(text), body);
    }
    // Padding that is kept still has to be where base64 allows it.
    EXPECT_TRUE(isVerificationFailure([&] {
        // Dropping the first "=" would leave "QQQQ==" with 6 characters, and keeping it leaves
        // "QQ=QQ==" with 7. Neither is a multiple of four.
        BootstrapChannels::decodeArmor(kBeginLine + "\r\nQQ=\r\nQQ==\r\n" + kEndLine);
    }));
}

TEST_F(BootstrapChannelsTest, DecodeArmorTakesTheFirstBlock) {
    // The second block is complete and valid, yet it must be neither appended to the first nor
    // preferred to it.
    const std::string other = DiscoverySigning::armor("second");
    EXPECT_EQ(BootstrapChannels::decodeArmor(DiscoverySigning::armor("first") + "\n" + other), "first");
}

TEST_F(BootstrapChannelsTest, DecodeArmorSizeLimit) {
    const std::string atLimit(BootstrapChannels::maximumSize, 'a');
    EXPECT_EQ(BootstrapChannels::decodeArmor(DiscoverySigning::armor(atLimit)), atLimit);
    // 524288 and 524289 bytes both encode to 699052 base64 characters, so only the decoded length
    // can tell the accepted body from the refused one.
    EXPECT_TRUE(isVerificationFailure(
        [&] { BootstrapChannels::decodeArmor(DiscoverySigning::armor(atLimit + "a")); }));
    // The armoured text itself may exceed the limit of fetched bytes when handed in directly.
    EXPECT_GT(DiscoverySigning::armor(atLimit).size(), BootstrapChannels::maximumSize);
}

TEST_F(BootstrapChannelsTest, PublicNodes) {
    // The nodes come back as rewritten JSON text, so the spaces in "[1, 2]" below disappear. An
    // object is accepted as well as an array.
    EXPECT_EQ(BootstrapChannels::publicNodes(bundle), writeDefault(nodes));
    EXPECT_EQ(BootstrapChannels::publicNodes(DiscoverySigning::bundle(envelope, parseJSON(R"({"a": [1, 2]})"))),
              R"({"a":[1,2]})");
    // Missing or unusable nodes give nullopt, not an exception. Armour is not opened here, unlike
    // in unwrapBundle, so a caller has to decode it first.
    const std::vector<std::pair<const char*, std::string>> none = {
        {"no public nodes", DiscoverySigning::bundle(envelope)},
        {"bare envelope", envelope},
        {"not JSON", "\x01\x02 not json"},
        {"other format", DiscoverySigning::bundle(envelope, nodes, "other")},
        {"armoured bundle", DiscoverySigning::armor(bundle)},
        {"public nodes a string", R"({"format":"quorlen-bootstrap-bundle-v1","public_nodes":"x"})"},
        {"public nodes null", R"({"format":"quorlen-bootstrap-bundle-v1","public_nodes":null})"},
    };
    for (const auto& [name, input] : none) {
        SCOPED_TRACE(name);
        EXPECT_EQ(BootstrapChannels::publicNodes(input), std::nullopt);
    }
}

}  // namespace
}  // namespace quorlen
