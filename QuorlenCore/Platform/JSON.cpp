/*
 * Parses, compares and writes JSON trees, and reads typed fields out of them. parseJSON feeds the
 * SAX events of nlohmann's parser to TreeBuilder, which keeps a stack of open containers; when a
 * number is too large for a double, it patches a copy of the input and parses again. Writer walks
 * a tree recursively and emits compact text. JSONObjectReader turns members of an object into C++
 * values and reports bad data as a DecodingError with the member's path. Objects keep their
 * members in a vector in insertion order, each name once.
 */
#include "QuorlenCore/Platform/JSON.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "QuorlenCore/Platform/Text.h"

namespace quorlen {

// Lets the parser append members whose keys it has already made unique, without the linear
// look-up of set() (which would make a wide object quadratic to parse).
struct JSONObjectAccess {
    // Whoever appends through this takes over the rule that names are unique; find(), erase() and
    // equality stop at the first match and rely on it.
    static std::vector<JSONMember>& members(JSONObject& object) { return object.members_; }
};

// ---- JSONObject ------------------------------------------------------------------------------

const JSONValue* JSONObject::find(std::string_view key) const {
    // The pointer returned leads into the vector, so adding a new name or erasing a member can
    // leave it dangling.
    for (const JSONMember& member : members_) {
        if (member.first == key) return &member.second;
    }
    return nullptr;
}

JSONValue* JSONObject::find(std::string_view key) {
    for (JSONMember& member : members_) {
        if (member.first == key) return &member.second;
    }
    return nullptr;
}

void JSONObject::set(std::string key, JSONValue value) {
    // A known name keeps its place in the order and only its value changes.
    if (JSONValue* existing = find(key)) {
        *existing = std::move(value);
        return;
    }
    members_.emplace_back(std::move(key), std::move(value));
}

bool JSONObject::erase(std::string_view key) {
    for (auto it = members_.begin(); it != members_.end(); ++it) {
        if (it->first == key) {
            members_.erase(it);
            return true;
        }
    }
    return false;
}

// Objects are equal when they hold the same members, whatever their order.
bool operator==(const JSONObject& a, const JSONObject& b) {
    // With equal sizes and unique names it is enough to find each member of a in b, since b then
    // has no room for others. Each look-up is linear, so the cost grows with the square of the
    // member count.
    if (a.size() != b.size()) return false;
    for (const JSONMember& member : a) {
        const JSONValue* other = b.find(member.first);
        if (!other || !(member.second == *other)) return false;
    }
    return true;
}

// ---- JSONValue -------------------------------------------------------------------------------

void JSONValue::setUnsigned(unsigned long long u) {
    // Values up to 2^63 - 1 are stored as signed, so 5 becomes an integer and 2^63 an
    // unsignedInteger. operator== relies on this split when it calls the two integer kinds unequal
    // without comparing their values.
    if (u <= static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) {
        value_ = static_cast<std::int64_t>(u);
    } else {
        value_ = static_cast<std::uint64_t>(u);
    }
}

JSONValue::Kind JSONValue::kind() const {
    // The case numbers are the positions of the alternatives in the variant value_, so reordering
    // one means reordering the other.
    switch (value_.index()) {
        case 0: return Kind::null;
        case 1: return Kind::boolean;
        case 2: return Kind::integer;
        case 3: return Kind::unsignedInteger;
        case 4: return Kind::floating;
        case 5: return Kind::string;
        case 6: return Kind::array;
        default: return Kind::object;
    }
}

bool JSONValue::isNumber() const {
    Kind k = kind();
    return k == Kind::integer || k == Kind::unsignedInteger || k == Kind::floating;
}

namespace {

// Asking a value for the wrong kind is a mistake of the calling code and ends in a logic_error;
// JSONObjectReader checks the kind first and reports bad data as a DecodingError.
[[noreturn]] void wrongKind(const char* wanted) {
    throw std::logic_error(std::string("JSONValue is not ") + wanted);
}

}  // namespace

bool JSONValue::asBool() const {
    if (const bool* b = std::get_if<bool>(&value_)) return *b;
    wrongKind("a boolean");
}

std::int64_t JSONValue::asInt64() const {
    if (const std::int64_t* i = std::get_if<std::int64_t>(&value_)) return *i;
    wrongKind("a signed integer");
}

std::uint64_t JSONValue::asUInt64() const {
    if (const std::uint64_t* u = std::get_if<std::uint64_t>(&value_)) return *u;
    // Non-negative numbers within the signed range are stored as signed, so both alternatives are
    // tried; a negative one falls through to the error.
    if (const std::int64_t* i = std::get_if<std::int64_t>(&value_); i && *i >= 0) {
        return static_cast<std::uint64_t>(*i);
    }
    wrongKind("a non-negative integer");
}

double JSONValue::asDouble() const {
    if (const double* d = std::get_if<double>(&value_)) return *d;
    // Beyond 2^53 this can round: 9007199254740993 becomes 9007199254740992.0. Comparisons
    // therefore go through integerEqualsDouble instead.
    if (const std::int64_t* i = std::get_if<std::int64_t>(&value_)) return static_cast<double>(*i);
    if (const std::uint64_t* u = std::get_if<std::uint64_t>(&value_)) return static_cast<double>(*u);
    wrongKind("a number");
}

const std::string& JSONValue::asString() const {
    if (const std::string* s = std::get_if<std::string>(&value_)) return *s;
    wrongKind("a string");
}

const JSONArray& JSONValue::asArray() const {
    if (const JSONArray* a = std::get_if<JSONArray>(&value_)) return *a;
    wrongKind("an array");
}

JSONArray& JSONValue::asArray() {
    if (JSONArray* a = std::get_if<JSONArray>(&value_)) return *a;
    wrongKind("an array");
}

const JSONObject& JSONValue::asObject() const {
    if (const JSONObject* o = std::get_if<JSONObject>(&value_)) return *o;
    wrongKind("an object");
}

JSONObject& JSONValue::asObject() {
    if (JSONObject* o = std::get_if<JSONObject>(&value_)) return *o;
    wrongKind("an object");
}

const JSONValue* JSONValue::find(std::string_view key) const {
    // Null stands both for a missing name and for a value that is no object, so a caller can look
    // up a name without checking the kind first.
    if (const JSONObject* o = std::get_if<JSONObject>(&value_)) return o->find(key);
    return nullptr;
}

namespace {

// Exact comparison of an integer with a double, without rounding the integer first.
template <class Int>
bool integerEqualsDouble(Int i, double d) {
    // Infinities, NaN and fractions equal no integer.
    if (!std::isfinite(d) || std::trunc(d) != d) return false;
    // 2^63 and 2^64 are exact doubles; anything at or beyond them is outside the integer type.
    constexpr double two63 = 9223372036854775808.0;
    constexpr double two64 = 18446744073709551616.0;
    if constexpr (std::is_signed_v<Int>) {
        // The range is tested before the cast, because converting a double outside the integer's
        // range is undefined. -2^63 itself is allowed, being the smallest int64.
        if (d < -two63 || d >= two63) return false;
        // The cast is exact at this point. Converting i to double instead would make
        // 9007199254740993 equal to 9007199254740992.0.
        return static_cast<Int>(d) == i;
    } else {
        if (d < 0 || d >= two64) return false;
        return static_cast<Int>(d) == i;
    }
}

}  // namespace

// Numbers are equal by value across their kinds (2 and 2.0 are one number, as the writer
// writes both as "2"); everything else by kind and content.
bool operator==(const JSONValue& a, const JSONValue& b) {
    using Kind = JSONValue::Kind;
    Kind ka = a.kind();
    Kind kb = b.kind();
    // Only numbers of different kinds are handled here. Two of the same kind reach the variant
    // comparison below, where a NaN is unequal even to itself.
    if (a.isNumber() && b.isNumber() && ka != kb) {
        if (ka == Kind::floating) return kb == Kind::integer ? integerEqualsDouble(b.asInt64(), a.asDouble())
                                                            : integerEqualsDouble(b.asUInt64(), a.asDouble());
        if (kb == Kind::floating) return ka == Kind::integer ? integerEqualsDouble(a.asInt64(), b.asDouble())
                                                            : integerEqualsDouble(a.asUInt64(), b.asDouble());
        return false;  // a signed integer never holds a value beyond the signed range
    }
    return a.value_ == b.value_;
}

// ---- Errors ----------------------------------------------------------------------------------

namespace {

const char* decodingKindName(DecodingError::Kind kind) {
    switch (kind) {
        case DecodingError::Kind::keyNotFound: return "keyNotFound";
        case DecodingError::Kind::valueNotFound: return "valueNotFound";
        case DecodingError::Kind::typeMismatch: return "typeMismatch";
        case DecodingError::Kind::dataCorrupted: return "dataCorrupted";
    }
    return "decodingError";
}

std::string decodingDescription(DecodingError::Kind kind, const std::string& path, const std::string& detail) {
    // Gives text such as: typeMismatch: "peers[2].port": expected an integer but found a string.
    // The quoted part is left out when the path is empty.
    std::string text = decodingKindName(kind);
    text += ": ";
    if (!path.empty()) {
        text += '"';
        text += path;
        text += "\": ";
    }
    text += detail;
    return text;
}

}  // namespace

// The base class is initialised before the members, so the description is built from path and
// detail before they are moved away.
DecodingError::DecodingError(Kind kind, std::string path, std::string detail)
    : std::runtime_error(decodingDescription(kind, path, detail)),
      kind_(kind),
      path_(std::move(path)),
      detail_(std::move(detail)) {}

// ---- Parser ----------------------------------------------------------------------------------

namespace {

// Deeper documents are refused: the tree is destroyed, compared and written recursively.
constexpr std::size_t maximumNestingDepth = 512;
// Numbers beyond the double range are kept as infinities (the writer then refuses them); each
// one costs a pass over the input, so a document may hold only a few.
constexpr std::size_t maximumOverflowingNumbers = 32;
// Small objects are searched linearly for duplicate names; wider ones get an index.
constexpr std::size_t indexedObjectSize = 16;

using nlohmann::json;

// One container that is still open. pendingKey keeps a member's name from key() until its value is
// complete; when that value is itself a container, other names are read in between, so each frame
// needs its own.
struct Frame {
    bool isObject = false;
    JSONValue container;
    std::string pendingKey;
    std::unordered_map<std::string, std::size_t> index;  // built once the object grows wide
};

// Builds the tree from the SAX events of nlohmann's parser, which itself does not recurse.
class TreeBuilder {
public:
    // Ordinals (among the floating numbers) of literals beyond the double range, with their sign.
    using Overflows = std::vector<std::pair<std::size_t, bool>>;

    // Only a reference is kept, so the list must outlive the builder; parseJSON adds to it between
    // parser runs, not during one.
    explicit TreeBuilder(const Overflows& overflowing) : overflowing_(overflowing) {}

    // The handlers answer true to go on; false makes nlohmann's parser stop.
    bool null() { return addScalar(JSONValue(nullptr)); }
    bool boolean(bool b) { return addScalar(JSONValue(b)); }
    bool number_integer(json::number_integer_t i) { return addScalar(JSONValue(static_cast<long long>(i))); }
    bool number_unsigned(json::number_unsigned_t u) { return addScalar(JSONValue(static_cast<unsigned long long>(u))); }
    bool number_float(json::number_float_t d, const json::string_t&) {
        // The count follows the order in the text. A patched literal is still a floating number,
        // so it is counted as before and an ordinal found in one run names the same literal in the
        // next.
        std::size_t ordinal = floats_++;
        for (const auto& [marked, negative] : overflowing_) {
            if (marked == ordinal) {
                d = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
            }
        }
        return addScalar(JSONValue(static_cast<double>(d)));
    }
    bool string(json::string_t& s) { return addScalar(JSONValue(std::move(s))); }
    bool binary(json::binary_t&) { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool key(json::string_t& k) {
        // A name is reported only inside an open object, so the stack is not empty here.
        stack_.back().pendingKey = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& ex) {
        if (ex.id == 406) {  // number overflow: the caller marks this number and parses again
            overflowPosition_ = position;
            overflowToken_ = token;
            // number_float is not called for the overflowing literal, so floats_ has not counted
            // it yet and equals its own ordinal.
            overflowOrdinal_ = floats_;
            return false;
        }
        std::string message = ex.what();
        // nlohmann prefixes "[json.exception.parse_error.101] "; the rest reads well on its own.
        if (auto bracket = message.find("] "); message.rfind("[json.exception.", 0) == 0 && bracket != std::string::npos) {
            message.erase(0, bracket + 2);
        }
        return fail(message);
    }

    const std::string& error() const { return error_; }
    bool overflowed() const { return overflowPosition_.has_value(); }
    // Valid only once overflowed() has returned true, as the optional is read without a check.
    std::size_t overflowPosition() const { return *overflowPosition_; }
    const std::string& overflowToken() const { return overflowToken_; }
    std::size_t overflowOrdinal() const { return overflowOrdinal_; }
    std::optional<JSONValue>& result() { return result_; }

private:
    bool fail(std::string message) {
        // The first message is kept, so a later failure cannot hide the cause.
        if (error_.empty()) error_ = std::move(message);
        return false;
    }

    bool open(bool isObject) {
        // Tested before the push: 512 open containers are allowed and the 513th is refused.
        if (stack_.size() >= maximumNestingDepth) {
            return fail("nesting deeper than " + std::to_string(maximumNestingDepth) + " levels");
        }
        Frame frame;
        frame.isObject = isObject;
        frame.container = isObject ? JSONValue(JSONObject()) : JSONValue(JSONArray());
        stack_.push_back(std::move(frame));
        return true;
    }

    bool close() {
        // The container is moved out before the pop destroys its frame. It then goes to the parent
        // as a finished value, or becomes the result if it was the outermost one.
        JSONValue done = std::move(stack_.back().container);
        stack_.pop_back();
        if (stack_.empty()) {
            result_ = std::move(done);
            return true;
        }
        return append(std::move(done));
    }

    bool addScalar(JSONValue value) {
        // With no container open, the scalar would be the whole document, as in the text 42.
        // nlohmann's parser accepts that, so it has to be refused here.
        if (stack_.empty()) return fail("the top level must be an object or an array");
        return append(std::move(value));
    }

    // A name that occurs twice in one object keeps its first position and its last value.
    bool append(JSONValue value) {
        Frame& frame = stack_.back();
        if (!frame.isObject) {
            frame.container.asArray().push_back(std::move(value));
            return true;
        }
        std::vector<JSONMember>& members = JSONObjectAccess::members(frame.container.asObject());
        if (members.size() < indexedObjectSize) {
            for (JSONMember& member : members) {
                if (member.first == frame.pendingKey) {
                    member.second = std::move(value);
                    return true;
                }
            }
        } else {
            // Filled when the object already holds 16 members and another value arrives. Later
            // names are entered one by one below, so the index stays complete.
            if (frame.index.empty()) {
                for (std::size_t i = 0; i < members.size(); ++i) frame.index.emplace(members[i].first, i);
            }
            // This is look-up and entry in one step: members.size() is the position the new member
            // is about to take, and for a known name the stored position comes back instead. The
            // index copies the name, because pendingKey is moved into the member afterwards.
            auto [it, inserted] = frame.index.emplace(frame.pendingKey, members.size());
            if (!inserted) {
                members[it->second].second = std::move(value);
                return true;
            }
        }
        members.emplace_back(std::move(frame.pendingKey), std::move(value));
        return true;
    }

    const Overflows& overflowing_;
    std::vector<Frame> stack_;
    std::optional<JSONValue> result_;
    std::string error_;
    std::size_t floats_ = 0;
    std::optional<std::size_t> overflowPosition_;
    std::string overflowToken_;
    std::size_t overflowOrdinal_ = 0;
};

// The parser's message quotes the offending token: it is cut short and made valid UTF-8, so that
// the description can itself be written as JSON.
[[noreturn]] void parseFailure(std::string why) {
    constexpr std::size_t limit = 240;
    if (why.size() > limit) {
        // The cut counts bytes and may split a UTF-8 character, so the passage through UTF-32 has
        // to come after it.
        why.resize(limit);
        why += "...";
    }
    throw JSONParseError("The data is not valid JSON: " + toUTF8(toUTF32(why)));
}

}  // namespace

JSONValue parseJSON(std::string_view bytes) {
    if (bytes.empty()) parseFailure("empty input");

    // nlohmann refuses numbers beyond the double range. They are read here as infinities so that
    // only writing them fails: each overflowing literal is swapped for a finite one of the same
    // length (so later positions hold) and remembered by its ordinal among the floating numbers.
    std::string patched;
    std::string_view input = bytes;
    TreeBuilder::Overflows overflowing;
    // Each turn parses the whole input anew and ends in a result, a failure or one more patched
    // literal, so there are at most 33 turns. For [1, 1e999] the first turn stops at 1e999 with
    // ordinal 0, since 1 is no floating number; the second reads 0.0 in its place and turns it
    // into infinity.
    for (;;) {
        TreeBuilder builder(overflowing);
        bool ok = json::sax_parse(input.begin(), input.end(), &builder, nlohmann::detail::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
        if (ok && builder.result()) {
            // The lexer takes a NUL byte for the end of input, so a value followed by one parses
            // although bytes remain. A NUL inside a value was refused already: it is no white
            // space, and a string may not hold it unescaped.
            if (const std::size_t nul = input.find('\0'); nul != std::string_view::npos) {
                // The position also holds for the caller's bytes when input is the patched copy,
                // as a patch does not change the length.
                parseFailure("syntax error at byte " + std::to_string(nul + 1) + ": a NUL byte after the value");
            }
            return std::move(*builder.result());
        }
        // What is left here without an overflow is a syntax error or a refusal by the builder;
        // another turn would fail in the same way.
        if (!builder.overflowed()) {
            parseFailure(builder.error().empty() ? std::string("unexpected end of input") : builder.error());
        }
        const std::string& token = builder.overflowToken();
        std::size_t end = builder.overflowPosition();
        // The token and its position are compared with the input before anything is overwritten.
        // The size tests also keep the unsigned subtractions, token.size() - 3 and end -
        // token.size(), from wrapping round.
        if (overflowing.size() >= maximumOverflowingNumbers || token.size() < 3 || end < token.size() ||
            end > input.size() || input.substr(end - token.size(), token.size()) != token) {
            parseFailure("number out of range: " + token);
        }
        // The caller's bytes are copied at the first overflow only; later turns patch the same
        // copy.
        if (patched.empty()) patched.assign(bytes);
        // JSON allows spaces after a value, so they can fill the gap: 1e999 becomes 0.0 and two
        // spaces.
        patched.replace(end - token.size(), token.size(), "0.0" + std::string(token.size() - 3, ' '));
        input = patched;
        // The sign is stored because 0.0 no longer shows it; -1e999 is to come back as minus
        // infinity.
        overflowing.emplace_back(builder.overflowOrdinal(), token.front() == '-');
    }
}

// ---- Writer ----------------------------------------------------------------------------------

namespace {

// Collects the text in one string. An exception leaves that string unfinished, but it is lost with
// the Writer, so writeJSON gives the whole text or none. The recursion is as deep as the tree: the
// parser keeps its trees within maximumNestingDepth, while trees built in code must keep to a
// reasonable depth themselves.
class Writer {
public:
    explicit Writer(JSONWriteOptions options) : options_(options) {}

    void write(const JSONValue& value) {
        switch (value.kind()) {
            case JSONValue::Kind::null: out_ += "null"; break;
            case JSONValue::Kind::boolean: out_ += value.asBool() ? "true" : "false"; break;
            case JSONValue::Kind::integer: out_ += std::to_string(value.asInt64()); break;
            case JSONValue::Kind::unsignedInteger: out_ += std::to_string(value.asUInt64()); break;
            case JSONValue::Kind::floating: writeDouble(value.asDouble()); break;
            case JSONValue::Kind::string: writeString(value.asString()); break;
            case JSONValue::Kind::array: {
                out_ += '[';
                bool first = true;
                for (const JSONValue& element : value.asArray()) {
                    if (!first) out_ += ',';
                    first = false;
                    write(element);
                }
                out_ += ']';
                break;
            }
            case JSONValue::Kind::object: writeObject(value.asObject()); break;
        }
    }

    // Empties out_, which is why it can be called only on a Writer that is being given up.
    std::string take() && { return std::move(out_); }

private:
    void writeObject(const JSONObject& object) {
        std::vector<const JSONMember*> members;
        members.reserve(object.size());
        for (const JSONMember& member : object) members.push_back(&member);
        // Only the pointers are sorted, so the object keeps its own order and no member is copied.
        // Text that must match byte for byte elsewhere depends on the order compareJSONKeys
        // defines.
        if (options_.sortedKeys) {
            std::sort(members.begin(), members.end(), [](const JSONMember* a, const JSONMember* b) {
                return compareJSONKeys(a->first, b->first) < 0;
            });
        }
        out_ += '{';
        bool first = true;
        for (const JSONMember* member : members) {
            if (!first) out_ += ',';
            first = false;
            writeString(member->first);
            out_ += ':';
            write(member->second);
        }
        out_ += '}';
    }

    void writeDouble(double d) {
        // JSON has no notation for these values. An infinity can come from parsed input, where it
        // stands for a literal such as 1e999.
        if (!std::isfinite(d)) {
            throw JSONWriteError(std::isnan(d) ? "Invalid number value (NaN) in JSON write"
                                               : "Invalid number value (infinite) in JSON write");
        }
        // The platform's layout of the shortest round-trip digits: plain decimal from 1e-4 up to
        // 2^53, exponent notation ("1e+16", "2.5e-05") beyond. The shortest text overall would
        // write 100000 as "1e+05", which no signer produces.
        char buffer[400];
        // The scientific form is made first because its exponent decides the layout: 0.00001 gives
        // "1e-05" and stays so, while 100000 gives "1e+05" and is rewritten as "100000".
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
        if (ec != std::errc()) throw JSONWriteError("Could not write a number");
        std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
        int exponent = 0;
        const std::size_t e = scientific.find('e');
        // from_chars accepts a minus sign but no plus, so a '+' is skipped: for "1e+05" reading
        // starts at "05" and gives 5.
        std::from_chars(scientific.data() + e + (scientific[e + 1] == '+' ? 2 : 1), scientific.data() + scientific.size(),
                        exponent);
        constexpr double two53 = 9007199254740992.0;
        // The upper bound tests the value, as the exponent is too coarse: 9007199254740992 and
        // 9007199254740994 both have exponent 15, yet only the first is written in full.
        if (exponent >= -4 && std::fabs(d) <= two53) {
            const std::to_chars_result fixed = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::fixed);
            if (fixed.ec != std::errc()) throw JSONWriteError("Could not write a number");
            // The fixed form has overwritten the buffer, so end must follow it; the view named
            // scientific no longer shows the old text.
            end = fixed.ptr;
        }
        std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
        // The shortest form never has one, but a trailing ".0" is dropped in any case.
        if (text.size() > 2 && text.substr(text.size() - 2) == ".0") text.remove_suffix(2);
        out_ += text;
    }

    void writeString(const std::string& s) {
        // Checked before anything is added, because the loop copies bytes from 0x80 up unchanged.
        if (!isValidUTF8(s)) throw JSONWriteError("Invalid UTF-8 in a JSON string");
        static constexpr char hex[] = "0123456789abcdef";
        out_ += '"';
        for (char c : s) {
            // Plain char may be signed, and then the bytes of non-ASCII characters would be
            // negative and pass for control characters in the test against 0x20.
            auto u = static_cast<unsigned char>(c);
            switch (c) {
                case '"': out_ += "\\\""; break;
                case '\\': out_ += "\\\\"; break;
                case '\b': out_ += "\\b"; break;
                case '\t': out_ += "\\t"; break;
                case '\n': out_ += "\\n"; break;
                case '\f': out_ += "\\f"; break;
                case '\r': out_ += "\\r"; break;
                case '/':
                    if (options_.escapeSlash) out_ += '\\';
                    out_ += '/';
                    break;
                default:
                    if (u < 0x20) {
                        out_ += "\\u00";
                        out_ += hex[u >> 4];
                        out_ += hex[u & 0xF];
                    } else {
                        out_ += c;
                    }
            }
        }
        out_ += '"';
    }

    JSONWriteOptions options_;
    std::string out_;
};

}  // namespace

std::string writeJSON(const JSONValue& value, JSONWriteOptions options) {
    Writer writer(options);
    writer.write(value);
    return std::move(writer).take();
}

// ---- Reading records -------------------------------------------------------------------------

namespace {

using DK = DecodingError::Kind;

const char* kindName(const JSONValue& v) {
    switch (v.kind()) {
        case JSONValue::Kind::null: return "null";
        case JSONValue::Kind::boolean: return "a boolean";
        // The three numeric kinds share one name, as JSON itself knows only numbers and the
        // message is about the document.
        case JSONValue::Kind::integer:
        case JSONValue::Kind::unsignedInteger:
        case JSONValue::Kind::floating: return "a number";
        case JSONValue::Kind::string: return "a string";
        case JSONValue::Kind::array: return "an array";
        case JSONValue::Kind::object: return "an object";
    }
    return "a value";
}

[[noreturn]] void mismatch(const std::string& path, const char* expected, const JSONValue& found) {
    throw DecodingError(DK::typeMismatch, path, std::string("expected ") + expected + " but found " + kindName(found));
}

std::int64_t toInt64(const JSONValue& v, const std::string& path) {
    // Whole doubles are accepted, so 3.0 reads as 3 and 1e3 as 1000, while 2.5 ends in
    // dataCorrupted. An unsignedInteger lies above the signed range and cannot fit. Values that
    // are no number at all are a typeMismatch instead.
    switch (v.kind()) {
        case JSONValue::Kind::integer: return v.asInt64();
        case JSONValue::Kind::unsignedInteger: break;
        case JSONValue::Kind::floating: {
            double d = v.asDouble();
            constexpr double two63 = 9223372036854775808.0;
            // The upper bound is exclusive: 2^63 is an exact double but one more than the largest
            // int64.
            if (std::isfinite(d) && std::trunc(d) == d && d >= -two63 && d < two63) return static_cast<std::int64_t>(d);
            break;
        }
        default: mismatch(path, "an integer", v);
    }
    throw DecodingError(DK::dataCorrupted, path, "the number does not fit a 64-bit signed integer");
}

std::uint64_t toUInt64(const JSONValue& v, const std::string& path) {
    switch (v.kind()) {
        case JSONValue::Kind::integer:
            // Non-negative numbers up to 2^63 - 1 arrive as the signed kind; a negative one such
            // as -1 leaves the switch for the range error.
            if (v.asInt64() >= 0) return static_cast<std::uint64_t>(v.asInt64());
            break;
        case JSONValue::Kind::unsignedInteger: return v.asUInt64();
        case JSONValue::Kind::floating: {
            double d = v.asDouble();
            constexpr double two64 = 18446744073709551616.0;
            if (std::isfinite(d) && std::trunc(d) == d && d >= 0 && d < two64) return static_cast<std::uint64_t>(d);
            break;
        }
        default: mismatch(path, "an integer", v);
    }
    throw DecodingError(DK::dataCorrupted, path, "the number does not fit a 64-bit unsigned integer");
}

double toNumber(const JSONValue& v, const std::string& path) {
    if (!v.isNumber()) mismatch(path, "a number", v);
    double d = v.asDouble();
    // Refuses the infinities that the parser keeps for literals beyond the double range, so
    // callers get a finite number.
    if (!std::isfinite(d)) throw DecodingError(DK::dataCorrupted, path, "the number is out of range");
    return d;
}

std::vector<std::string> toStringArray(const JSONValue& v, const std::string& path) {
    if (!v.isArray()) mismatch(path, "an array", v);
    std::vector<std::string> out;
    out.reserve(v.asArray().size());
    std::size_t i = 0;
    for (const JSONValue& element : v.asArray()) {
        // Indices count from 0, so a fault in the third element of "names" is reported at
        // names[2].
        std::string elementPath = path + "[" + std::to_string(i++) + "]";
        // A null element is refused even when the array was read through optionalStringArray; only
        // the array as a whole may be null there.
        if (element.isNull()) throw DecodingError(DK::valueNotFound, elementPath, "expected a string but found null");
        if (!element.isString()) mismatch(elementPath, "a string", element);
        out.push_back(element.asString());
    }
    return out;
}

}  // namespace

JSONObjectReader::JSONObjectReader(const JSONValue& value, std::string path) : path_(std::move(path)) {
    if (!value.isObject()) mismatch(path_, "an object", value);
    // Only a pointer is kept, so the JSONValue must outlive the reader and must not be given
    // another content meanwhile.
    object_ = &value.asObject();
}

std::string JSONObjectReader::pathOf(std::string_view key) const {
    return joinPath(path_, std::string(key));
}

std::string JSONObjectReader::joinPath(const std::string& outer, const std::string& inner) {
    // An index is attached without a dot: "peers" and "[0]" give "peers[0]", and that with "port"
    // gives "peers[0].port". An empty side adds no dot.
    if (outer.empty()) return inner;
    if (inner.empty()) return outer;
    if (inner.front() == '[') return outer + inner;
    return outer + "." + inner;
}

const JSONValue* JSONObjectReader::value(std::string_view key) const {
    const JSONValue* v = object_->find(key);
    // A null member counts as absent, so the optional readers give nullopt for both; required()
    // tells the two apart by the error's kind.
    if (!v || v->isNull()) return nullptr;
    return v;
}

const JSONValue& JSONObjectReader::required(std::string_view key) const {
    const JSONValue* v = object_->find(key);
    if (!v) throw DecodingError(DK::keyNotFound, pathOf(key), "no value for the required key \"" + std::string(key) + "\"");
    if (v->isNull()) throw DecodingError(DK::valueNotFound, pathOf(key), "expected a value but found null");
    return *v;
}

std::string JSONObjectReader::string(std::string_view key) const {
    const JSONValue& v = required(key);
    if (!v.isString()) mismatch(pathOf(key), "a string", v);
    return v.asString();
}

std::optional<std::string> JSONObjectReader::optionalString(std::string_view key) const {
    const JSONValue* v = value(key);
    if (!v) return std::nullopt;
    // Optional covers absence and null only; a member of another type still throws. The other
    // optional readers do the same.
    if (!v->isString()) mismatch(pathOf(key), "a string", *v);
    return v->asString();
}

bool JSONObjectReader::boolean(std::string_view key) const {
    const JSONValue& v = required(key);
    if (!v.isBool()) mismatch(pathOf(key), "a boolean", v);
    return v.asBool();
}

std::optional<bool> JSONObjectReader::optionalBoolean(std::string_view key) const {
    const JSONValue* v = value(key);
    if (!v) return std::nullopt;
    if (!v->isBool()) mismatch(pathOf(key), "a boolean", *v);
    return v->asBool();
}

std::int64_t JSONObjectReader::int64(std::string_view key) const {
    // The path is built even when the conversion succeeds, because toInt64 knows neither the key
    // nor the reader; string() and boolean() build it only for an error.
    return toInt64(required(key), pathOf(key));
}

std::optional<std::int64_t> JSONObjectReader::optionalInt64(std::string_view key) const {
    const JSONValue* v = value(key);
    if (!v) return std::nullopt;
    return toInt64(*v, pathOf(key));
}

std::uint64_t JSONObjectReader::uint64(std::string_view key) const {
    return toUInt64(required(key), pathOf(key));
}

std::optional<std::uint64_t> JSONObjectReader::optionalUInt64(std::string_view key) const {
    const JSONValue* v = value(key);
    if (!v) return std::nullopt;
    return toUInt64(*v, pathOf(key));
}

double JSONObjectReader::number(std::string_view key) const {
    return toNumber(required(key), pathOf(key));
}

std::optional<double> JSONObjectReader::optionalNumber(std::string_view key) const {
    const JSONValue* v = value(key);
    if (!v) return std::nullopt;
    return toNumber(*v, pathOf(key));
}

std::vector<std::string> JSONObjectReader::stringArray(std::string_view key) const {
    return toStringArray(required(key), pathOf(key));
}

std::optional<std::vector<std::string>> JSONObjectReader::optionalStringArray(std::string_view key) const {
    const JSONValue* v = value(key);
    if (!v) return std::nullopt;
    return toStringArray(*v, pathOf(key));
}

// ---- Writing records -------------------------------------------------------------------------

JSONObjectWriter& JSONObjectWriter::add(std::string key, JSONValue value) & {
    // Adding a name again replaces its value but keeps its first position, the same rule the
    // parser follows for repeated names.
    object_.set(std::move(key), std::move(value));
    return *this;
}

}  // namespace quorlen
