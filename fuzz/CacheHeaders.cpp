// The cache rules over headers taken from a browser, from a stored record
// and from a server: the header parser and the three evaluators, asked in
// the serving road's order, must answer every input without failing.
// The first byte picks the response code, whether the URI has a query and
// whether a record is stored; the next eight the record's creation time.
// The rest is split at NUL bytes into the values of the request's
// Cache-Control, If-None-Match, If-Modified-Since and Authorization, the
// record's Cache-Control, Expires, ETag and Last-Modified, and the
// response's Cache-Control and Transfer-Encoding.

#include "FuzzSupport.h"
#include "durovoveziz/CacheHeadersParser.h"
#include "durovoveziz/HttpCacheRulesFactory.h"
#include "durovoveziz/MetadataImpl.h"
#include "durovoveziz/CacheRulesEvaluator.h"
#include "net/EndToEndHeaders.h"
#include "net/HttpHeadersImpl.h"
#include "store/AbstractObjectStore.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::Input input(data, size);
    const uint8_t selector = input.byte();
    const int64_t created = input.position();
    static constexpr int32_t codes[] = {200, 206, 304, 404, 416, -1, 0, 999};

    auto request = std::make_shared<net::HttpHeadersImpl>(-1, std::nullopt, std::string("GET"));
    auto stored = std::make_shared<net::EndToEndHeaders>(200, std::string("OK"), std::nullopt);
    auto response = std::make_shared<net::HttpHeadersImpl>(codes[selector & 7], std::string("x"), std::nullopt);
    struct Field {
        net::HttpHeaders* target;
        const char* name;
    };
    const Field fields[] = {{request.get(), "Cache-Control"},  {request.get(), "If-None-Match"},
                            {request.get(), "If-Modified-Since"}, {request.get(), "Authorization"},
                            {stored.get(), "Cache-Control"},   {stored.get(), "Expires"},
                            {stored.get(), "ETag"},            {stored.get(), "Last-Modified"},
                            {response.get(), "Cache-Control"}, {response.get(), "Transfer-Encoding"}};
    std::string_view rest = input.rest();
    for (const Field& f : fields) {
        const size_t nul = rest.find('\0');
        f.target->addHeader(f.name, std::string(rest.substr(0, nul)));
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }

    const std::string uri = (selector & 8) ? "http://o/f?q" : "http://o/f";
    durovoveziz::HttpCacheRulesFactory factory([] { return int64_t{1700000000000}; });
    auto rules = factory.createCacheRulesEvaluator(uri, request, nullptr);
    rules->applyRequest(uri, request);
    if (selector & 16) {
        auto entry = store::AbstractObjectStoreEntry::createDefault(uri, "id", created);
        rules->applyCachedMetaData(std::make_shared<durovoveziz::MetadataImpl>(stored, entry));
        (void)rules->mayUseCachedResponse();
        (void)rules->requiresRevalidation();
    }
    (void)rules->requestContainsValidators();
    rules->applyResponse(response);
    (void)rules->mayCacheResponse();

    durovoveziz::CacheHeadersParser parser(stored);
    const int64_t maxAge = parser.getMaxAge();
    fuzzsupport::check(maxAge >= durovoveziz::CacheHeadersParser::NOT_PRESENT, "max-age below -1",
                       std::to_string(maxAge));
    fuzzsupport::check(parser.getSMaxAge() >= durovoveziz::CacheHeadersParser::NOT_PRESENT, "s-maxage below -1");
    return 0;
}
