#include "QuorlenCore/Client/SharedCoders.h"

namespace quorlen {

const BodyWriter& sharedBodyWriter() {
    static const BodyWriter writer;  // initialised once, thread-safely
    return writer;
}

const RecordReader& sharedRecordReader() {
    static const RecordReader reader;
    return reader;
}

}  // namespace quorlen
