/*
 * Fixes the ids, names, hashes and equality of the data source kinds. The table order is the
 * expectation: a kind's position has to equal both its id and its hash, so reordering the rows
 * breaks the test.
 */
#include "kelvrautil/DataSourceType.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using kelvrautil::DataSourceType;

TEST(DataSourceType, SevenKindsToldApartByTheirIds) {
    const std::vector<std::pair<DataSourceType, std::string>> kinds = {
        {DataSourceType::AUTHORITY, "authority"},
        {DataSourceType::METADATA, "metadata"},
        {DataSourceType::EXTERNAL_MIRROR, "external mirror"},
        {DataSourceType::VRELL_MIRROR, "vrell mirror"},
        {DataSourceType::CONTENT_VERIFICATION, "content verification"},
        {DataSourceType::LAN_PEER, "lan peer"},
        {DataSourceType::WAN_PEER, "wan peer"},
    };
    for (size_t i = 0; i < kinds.size(); ++i) {
        const auto& [kind, name] = kinds[i];
        EXPECT_EQ(kind.getId(), static_cast<int32_t>(i));
        EXPECT_EQ(kind.toString(), name);
        EXPECT_EQ(std::hash<DataSourceType>{}(kind), i);
        // Compares every pair, 49 in all, so two kinds that shared an identity would fail here.
        for (size_t j = 0; j < kinds.size(); ++j) EXPECT_EQ(kind == kinds[j].first, i == j) << name;
    }
    DataSourceType copy = DataSourceType::LAN_PEER;
    EXPECT_EQ(copy, DataSourceType::LAN_PEER);
    EXPECT_NE(copy, DataSourceType::WAN_PEER);
}
