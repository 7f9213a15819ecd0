// The control-plane answers: the first byte picks the record, the second the status, the third
// whether an empty answer is allowed; the rest is the body.
#include "FuzzFixtures.h"
#include "QuorlenCore/Client/APIClient.h"
#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/JSON.h"

namespace {

using namespace quorlen;

constexpr std::int64_t statuses[] = {200, 201, 204, 299, 199, 302, 400, 401, 402, 403, 404, 429, 500, 503, 0, -1, 600};

template <class Record>
void decode(const HTTPResponse& response, bool allowEmpty) {
    try {
        APIClient::decodeResponse<Record>(response, allowEmpty);
    } catch (const VPNError&) {
    } catch (const JSONWriteError&) {  // the legacy-shape rewrite of a body holding an infinity
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    HTTPResponse response;
    response.statusCode = statuses[data[1] % std::size(statuses)];
    response.body = std::string(fuzz::bytes(data + 3, size - 3));
    const bool allowEmpty = data[2] & 1;
    switch (data[0] % 7) {
        case 0: decode<AuthResponse>(response, allowEmpty); break;
        case 1: decode<UserProfile>(response, allowEmpty); break;
        case 2: decode<NodeListResponse>(response, allowEmpty); break;
        case 3: decode<ConnectResponse>(response, allowEmpty); break;
        case 4: decode<HeartbeatResponse>(response, allowEmpty); break;
        case 5: decode<EmptyResponse>(response, allowEmpty); break;
        case 6: decode<QuotaEnvelope>(response, allowEmpty); break;
    }
    return 0;
}
