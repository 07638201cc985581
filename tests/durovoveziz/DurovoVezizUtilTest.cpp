#include "durovoveziz/DurovoVezizUtil.h"

#include "platform/Logging.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using durovoveziz::DurovoVezizUtil;

TEST(DurovoVezizUtil, GetRateReadsTheLastValueAsAFiniteDecimalNumber) {
    struct Case {
        std::vector<std::string> values;
        double rate;
    };
    const std::vector<Case> cases = {
        {{"128", "256"}, 256.0}, {{"256", "fast"}, 0.0}, {{}, 0.0},      {{"1e3"}, 1000.0}, {{" 12 "}, 12.0},
        {{"-5"}, -5.0},          {{"+3"}, 3.0},          {{"12d"}, 12.0}, {{"2.5F"}, 2.5},  {{".5"}, 0.5},
        {{"1."}, 1.0},           {{"800"}, 800.0},       {{""}, 0.0},     {{"."}, 0.0},     {{"1e"}, 0.0},
        {{"NaN"}, 0.0},          {{"Infinity"}, 0.0},    {{"inf"}, 0.0},  {{"0x10"}, 0.0},  {{"1e999"}, 0.0},
        {{"1,5"}, 0.0},          {{"5 kbps"}, 0.0},      {{"--5"}, 0.0},  {{"d"}, 0.0},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::vector<std::string>> params{{"goalkbps", c.values}};
        EXPECT_EQ(DurovoVezizUtil::getRate(params, "goalkbps"), c.rate) << (c.values.empty() ? "" : c.values.back());
    }
    EXPECT_EQ(DurovoVezizUtil::getRate({}, "goalkbps"), 0.0);
    EXPECT_EQ(DurovoVezizUtil::getRate({{"clientkbps", {"5"}}}, "goalkbps"), 0.0);
}

TEST(DurovoVezizUtil, GetRateLogsAValueThatIsNoNumber) {
    auto logger = platform::Logging::getLogger("com.ravazivadazizod.durovoveziz.DurovoVezizUtil");
    auto level = logger->getLevel();
    logger->setLevel(log4cxx::Level::getDebug());
    testsupport::LogCapture debug("com.ravazivadazizod.durovoveziz.DurovoVezizUtil", log4cxx::Level::DEBUG_INT);
    EXPECT_EQ(DurovoVezizUtil::getRate({{"goalkbps", {"fast"}}}, "goalkbps"), 0.0);
    EXPECT_EQ(debug.lines(), std::vector<std::string>{"Caught exception parsing rate string fast"});
    logger->setLevel(level);
}
