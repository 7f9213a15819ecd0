#pragma once

#include <string>
#include <string_view>

#include "QuorlenCore/Platform/JSON.h"

namespace quorlen {

// The one writer of request bodies: compact, keys sorted, "/" escaped.
class BodyWriter {
public:
    // Throws JSONWriteError for a value the writer cannot write.
    std::string encode(const JSONValue& value) const { return writeSortedEscaped(value); }
    template <class Record>
    std::string encode(const Record& record) const {
        return encode(JSONObjectWriter::toJSON(record));
    }
};

// The one reader of control-plane answers: a whole JSON text read as one record.
class RecordReader {
public:
    // Throws JSONParseError when the bytes are no JSON object or array, and the record's
    // DecodingError.
    template <class Record>
    Record decode(std::string_view bytes) const {
        return Record::decodeJSON(parseJSON(bytes));
    }
};

// Each made once, on first use, and shared by every client of the process. Any thread.
const BodyWriter& sharedBodyWriter();
const RecordReader& sharedRecordReader();

}  // namespace quorlen
