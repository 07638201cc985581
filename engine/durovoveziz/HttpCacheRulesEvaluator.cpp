#include "durovoveziz/HttpCacheRulesEvaluator.h"

#include "durovoveziz/CacheHeadersParser.h"
#include "durovoveziz/HttpCacheRulesState.h"
#include "durovoveziz/Metadata.h"
#include "net/EndToEndHeaders.h"
#include "net/HttpHeadersImpl.h"
#include "platform/Exception.h"
#include "store/AccessStatistics.h"

#include <limits>

namespace durovoveziz {

namespace {

// A modifiable set is copied, so later changes by its owner cannot alter the answers for this
// request. A null set throws here, before an evaluator could read it.
std::shared_ptr<CacheHeadersParser> parserOverCopy(const std::shared_ptr<net::HttpHeaders>& headers) {
    if (!headers) throw platform::NullPointerException("headers");
    // A set that cannot change is read as it is.
    if (!headers->isModifiable()) return std::make_shared<CacheHeadersParser>(headers);
    return std::make_shared<CacheHeadersParser>(std::make_shared<net::HttpHeadersImpl>(*headers));
}

// a - b without overflow.
int64_t saturatingMinus(int64_t a, int64_t b) {
    // The limit is tested without forming a - b: with b negative, max + b cannot overflow. For a =
    // 5 and b = the int64 minimum, max + b is -1, 5 is above it, and the maximum is returned. The
    // next line mirrors this for a positive b.
    if (b < 0 && a > std::numeric_limits<int64_t>::max() + b) return std::numeric_limits<int64_t>::max();
    if (b > 0 && a < std::numeric_limits<int64_t>::min() + b) return std::numeric_limits<int64_t>::min();
    return a - b;
}

}  // namespace

// ---- request rules

bool HttpCacheRulesEvaluator::RequestEvaluator::processMayUseCachedResponse() {
    state_->assertRequest("Request not applied.");
    // A query in the URI rules out a stored copy however fresh it is.
    if (state_->uri.find('?') != std::string::npos) return false;
    if (state_->request->isNoCache()) return false;
    return true;
}

bool HttpCacheRulesEvaluator::RequestEvaluator::processMustRevalidate() {
    state_->assertRequest(nullptr);
    return state_->request->getMaxAge() == 0;
}

bool HttpCacheRulesEvaluator::RequestEvaluator::processMayCacheResponse() {
    state_->assertRequest(nullptr);
    return !state_->request->isNoStore();
}

// ---- cached-response rules

HttpCacheRulesEvaluator::MetadataEvaluator::MetadataEvaluator(std::shared_ptr<HttpCacheRulesState> state,
                                                              std::shared_ptr<AbstractCacheRules> requestEvaluator)
    : AbstractCacheRules(std::move(state)), requestEvaluator_(std::move(requestEvaluator)) {
    if (!requestEvaluator_) throw platform::NullPointerException("requestEvaluator");
}

int64_t HttpCacheRulesEvaluator::MetadataEvaluator::checkMaxAge(int64_t a, int64_t b) {
    // With an absent value the larger one wins, which is the present one: (-1, 60) gives 60, and
    // two absent values stay negative. With both present the stricter wins: (30, 60) gives 30.
    if (a < 0 || b < 0) return a > b ? a : b;
    return a < b ? a : b;
}

bool HttpCacheRulesEvaluator::MetadataEvaluator::processMayUseCachedResponse() {
    // The request's own veto comes first. The parser dereferenced next is there because
    // applyCachedMetaData asserts the request before it installs this evaluator.
    if (!requestEvaluator_->mayUseCachedResponse()) return false;
    CacheHeadersParser& request = *state_->request;
    if (!state_->cached) return false;
    CacheHeadersParser& cached = *state_->cached;

    // A client that names an ETag can be served only from a copy with exactly that text; a copy
    // without an ETag fails the test too.
    if (auto ifNoneMatch = request.getIfNoneMatch()) {
        auto etag = cached.getETag();
        if (!etag || *etag != *ifNoneMatch) return false;
    }
    auto lastModified = cached.getLastModified();
    auto ifModifiedSince = request.getIfModifiedSince();
    // Applies only when both dates are present. A copy modified at 2000 against a request date of
    // 1000 is refused, while equal dates pass.
    if (lastModified && ifModifiedSince && *lastModified > *ifModifiedSince) return false;

    // s-maxage counts as freshness information as max-age does, since it
    // takes precedence over it when the age is checked.
    if (cached.getMaxAge() != CacheHeadersParser::NOT_PRESENT) return true;
    if (cached.getSMaxAge() != CacheHeadersParser::NOT_PRESENT) return true;
    if (cached.getExpires()) return true;
    // With no max-age, s-maxage or Expires there is nothing to judge freshness by, so a validator
    // makes the copy usable on condition that it is revalidated. Without a validator the copy is
    // refused below.
    if (cached.getETag() || lastModified) {
        mustRevalidate_ = true;
        return true;
    }
    return false;
}

bool HttpCacheRulesEvaluator::MetadataEvaluator::processMustRevalidate() {
    // The flag is set when processMayUseCachedResponse has already decided for revalidation;
    // working the answer out again after that counts as a call out of order.
    if (mustRevalidate_) throw platform::IllegalStateException("mustRavalidate already set!");
    if (requestEvaluator_->requiresRevalidation()) return true;
    if (!state_->metadata || !state_->cached) throw platform::IllegalStateException("Must have cached metadata to check age.");
    CacheHeadersParser& request = *state_->request;
    CacheHeadersParser& cached = *state_->cached;
    // A stored response that said no-cache may be used only once the
    // authority has confirmed it.
    if (cached.isNoCache()) return true;

    const int64_t now = state_->now();
    auto entry = state_->metadata->getEntry();
    auto statistics = entry ? entry->getAccessStatistics() : nullptr;
    if (!statistics) throw platform::IllegalStateException("Must have cached metadata to check age.");
    // Milliseconds are cut down to whole seconds: stored at 4000 and asked at 10500 gives 6500 /
    // 1000 = 6. A creation time ahead of the clock gives an age of zero or less, which passes any
    // limit.
    const int64_t ageSeconds = saturatingMinus(now, statistics->getCreationTime()) / 1000;

    // max-age is read only when neither side has s-maxage, so a copy with s-maxage=600 and
    // max-age=60 gets the limit 600. With no limit at all the value stays negative and the age
    // test is skipped. The comparison is strict: an age of 6 under a limit of 6 is still fresh.
    int64_t limit = checkMaxAge(request.getSMaxAge(), cached.getSMaxAge());
    if (limit == CacheHeadersParser::NOT_PRESENT) limit = checkMaxAge(request.getMaxAge(), cached.getMaxAge());
    if (limit >= 0 && ageSeconds > limit) return true;
    // Reached also when the age limit was met, so a past Expires overrides a generous max-age.
    if (auto expires = cached.getExpires(); expires && *expires < now) return true;
    return false;
}

bool HttpCacheRulesEvaluator::MetadataEvaluator::processMayCacheResponse() {
    return requestEvaluator_->mayCacheResponse();
}

// ---- new-response rules

HttpCacheRulesEvaluator::ResponseEvaluator::ResponseEvaluator(std::shared_ptr<HttpCacheRulesState> state,
                                                              std::shared_ptr<AbstractCacheRules> previous)
    : AbstractCacheRules(std::move(state)), previous_(std::move(previous)) {
    if (!previous_) throw platform::NullPointerException("previous");
}

bool HttpCacheRulesEvaluator::ResponseEvaluator::processMayUseCachedResponse() {
    throw platform::IllegalStateException("Response already applied.");
}

bool HttpCacheRulesEvaluator::ResponseEvaluator::processMustRevalidate() {
    throw platform::IllegalStateException("Response already applied.");
}

bool HttpCacheRulesEvaluator::ResponseEvaluator::processMayCacheResponse() {
    CacheHeadersParser& response = *state_->response;
    if (auto te = response.getTransferEncoding(); te && *te == "chunked") return false;
    if (response.isNoStore()) return false;
    // A 304 carries no body, so there is no content to store from it.
    if (response.getHeaders().getResponseCode() == 304) return false;
    // A request's no-store forbids storing its response too.
    if (!previous_->mayCacheResponse()) return false;
    // Shared cache: an authorised answer is kept only when the authority
    // says a shared cache may keep it.
    if (state_->request && state_->request->getHeaders().containsHeader(std::string("Authorization")) &&
        response.getSMaxAge() == CacheHeadersParser::NOT_PRESENT)
        return false;
    return true;
}

// ---- the evaluator of one request

HttpCacheRulesEvaluator::HttpCacheRulesEvaluator(std::shared_ptr<HttpCacheRulesState> state)
    : state_(std::move(state)) {
    if (!state_) throw platform::NullPointerException("state");
    evaluator_ = std::make_shared<RequestEvaluator>(state_);
}

void HttpCacheRulesEvaluator::applyRequest(const std::string& uri,
                                           const std::shared_ptr<net::HttpHeaders>& requestHeaders) {
    state_->uri = uri;
    state_->request = parserOverCopy(requestHeaders);
}

void HttpCacheRulesEvaluator::applyCachedMetaData(const std::shared_ptr<Metadata>& metadata) {
    state_->assertRequest("Request must be applied prior to applying cached metadata.");
    if (!metadata) throw platform::NullPointerException("metadata");
    auto headers = metadata->getHeaders();
    if (!headers) throw platform::NullPointerException("metadata headers");
    state_->metadata = metadata;
    // A URL's stored set is shared by all its hits and never changes: a
    // thread keeps the parser, with what it has read, of the last set it
    // looked at.
    thread_local std::shared_ptr<CacheHeadersParser> lastParsed;
    // The match is by object identity, not content: another set with equal headers is parsed anew.
    // Each thread has its own parser, so no lock is needed.
    if (!lastParsed || &lastParsed->getHeaders() != headers.get()) lastParsed = std::make_shared<CacheHeadersParser>(headers);
    state_->cached = lastParsed;
    // The old evaluator becomes the inner one, so the request's vetoes still count.
    evaluator_ = std::make_shared<MetadataEvaluator>(state_, evaluator_);
}

void HttpCacheRulesEvaluator::applyResponse(const std::shared_ptr<net::HttpHeaders>& responseHeaders) {
    state_->assertRequest("Request must be applied prior to applying response.");
    state_->response = parserOverCopy(responseHeaders);
    // Wraps whichever evaluator is current, with or without cached metadata, so a no-store in the
    // request reaches the storing decision through the chain.
    evaluator_ = std::make_shared<ResponseEvaluator>(state_, evaluator_);
}

bool HttpCacheRulesEvaluator::mayUseCachedResponse() { return evaluator_->mayUseCachedResponse(); }
bool HttpCacheRulesEvaluator::requiresRevalidation() { return evaluator_->requiresRevalidation(); }
bool HttpCacheRulesEvaluator::mayCacheResponse() { return evaluator_->mayCacheResponse(); }

// Reads the shared state and not the current evaluator, so it can be asked at any stage once the
// request is applied.
bool HttpCacheRulesEvaluator::requestContainsValidators() {
    state_->assertRequest("Request must be applied prior to calling isSpecificEntoToEndRevalidation");
    CacheHeadersParser& request = *state_->request;
    return request.getIfNoneMatch().has_value() || request.getIfModifiedSince().has_value();
}

}  // namespace durovoveziz
