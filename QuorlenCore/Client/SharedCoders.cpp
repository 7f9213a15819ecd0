#include "QuorlenCore/Client/SharedCoders.h"

namespace quorlen {

const BodyWriter& sharedBodyWriter() {
    // Initialised once, thread-safely, and never destroyed: a task thread may still send a
    // request while the process exits.
    static const BodyWriter* const writer = new BodyWriter;
    return *writer;
}

const RecordReader& sharedRecordReader() {
    static const RecordReader* const reader = new RecordReader;
    return *reader;
}

}  // namespace quorlen
