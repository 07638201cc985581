/*
 * Checks how the loader copies a download strategy's URL patterns into the white list of the proxy
 * filter. A fake selector is placed in a context, the loader asks it for its patterns, and the
 * usable ones are appended to the filter. The filter is a single instance for the process, so the
 * test empties it at both ends to keep its entries away from other tests.
 */
#include "tandrix/TandrixLoader.h"

#include "durovoveziz/DurovoVezizContext.h"
#include "durovoveziz/strategy/StrategySelector.h"
#include "durovoveziz/strategy/StrategySelectorBuilder.h"
#include "support/LogCapture.h"
#include "tandrix/PropertiesTandrixProxyFilter.h"

#include <gtest/gtest.h>

using tandrix::PropertiesTandrixProxyFilter;
using tandrix::TandrixLoader;

namespace {

// Serves as builder and selector in one object. It must be owned by a shared_ptr, as with
// make_shared below, because shared_from_this throws bad_weak_ptr otherwise.
class Patterns : public durovoveziz::strategy::StrategySelector,
                 public durovoveziz::strategy::StrategySelectorBuilder,
                 public std::enable_shared_from_this<Patterns> {
public:
    explicit Patterns(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {}
    std::shared_ptr<durovoveziz::strategy::DownloadStrategy> selectDefault() override { return nullptr; }
    std::shared_ptr<durovoveziz::strategy::DownloadStrategy> select(const std::string&,
                                                                    const std::shared_ptr<net::HttpHeaders>&) override {
        return nullptr;
    }
    std::vector<std::string> getUriMatchPatterns() override { return patterns_; }
    std::shared_ptr<durovoveziz::strategy::StrategySelector> getStrategySelector() override {
        return shared_from_this();
    }

private:
    std::vector<std::string> patterns_;
};

}  // namespace

TEST(TandrixLoaderStrategy, StrategyPatternsJoinTheWhiteListInOrderAndBadOnesAreLeftOut) {
    auto& filter = PropertiesTandrixProxyFilter::getInstance();
    filter.load(PropertiesTandrixProxyFilter::Table{});
    TandrixLoader loader;
    auto context = std::make_shared<durovoveziz::DurovoVezizContext>();
    // Without a selector builder there is nothing to add.
    loader.addStrategyWhiteList(context);
    EXPECT_TRUE(filter.getPatterns("handle.url.white.").empty());

    // The middle pattern opens a group and never closes it, so it is no valid expression. It must
    // cost one warning that quotes it, while its neighbours stay in order.
    context->setStrategySelectorBuilder(
        std::make_shared<Patterns>(std::vector<std::string>{"^http://a\\.test/", "(", "^http://b\\.test/"}));
    testsupport::LogCapture warnings("com.ravazivadazizod.tandrix.TandrixLoader");
    loader.addStrategyWhiteList(context);
    EXPECT_EQ(filter.getPatterns("handle.url.white."),
              (std::vector<std::string>{"^http://a\\.test/", "^http://b\\.test/"}));
    ASSERT_EQ(warnings.lines().size(), 1u);
    EXPECT_NE(warnings.lines()[0].find("'('"), std::string::npos) << warnings.lines()[0];
    filter.load(PropertiesTandrixProxyFilter::Table{});
}
