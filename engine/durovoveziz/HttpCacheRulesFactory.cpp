/*
 * Gives each request its own evaluator over a fresh state, so nothing but the clock is shared
 * between requests; the arguments are ignored here.
 */
#include "durovoveziz/HttpCacheRulesFactory.h"

#include "durovoveziz/HttpCacheRulesEvaluator.h"

namespace durovoveziz {

std::shared_ptr<CacheRulesEvaluator> HttpCacheRulesFactory::createCacheRulesEvaluator(
    const std::string&, const std::shared_ptr<net::HttpHeaders>&, const std::shared_ptr<Metadata>&) {
    return std::make_shared<HttpCacheRulesEvaluator>(std::make_shared<HttpCacheRulesState>(clock_));
}

}  // namespace durovoveziz
