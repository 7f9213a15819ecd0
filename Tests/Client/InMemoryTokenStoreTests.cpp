/*
 * Checks that the in-memory token store returns its initial token, or none, and afterwards
 * whatever was stored last.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "QuorlenCore/Client/InMemoryTokenStore.h"

namespace quorlen {
namespace {

TEST(InMemoryTokenStoreTest, KeepsExactlyWhatWasStoredLast) {
    EXPECT_EQ(InMemoryTokenStore().token(), std::nullopt);
    EXPECT_EQ(InMemoryTokenStore("start").token(), "start");

    InMemoryTokenStore store("start");
    // An empty string must stay distinct from no token, and " t \n" must come back untrimmed.
    // Storing nullopt clears the earlier value.
    const std::vector<std::optional<std::string>> values = {std::string(""), std::nullopt, std::string(" t \n"),
                                                            std::string("second")};
    for (const std::optional<std::string>& value : values) {
        store.store(value);
        EXPECT_EQ(store.token(), value);
    }
}

}  // namespace
}  // namespace quorlen
