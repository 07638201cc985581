// The strategy document is remote: whatever its text, and whatever request
// it is asked about, the selector is built and answers. The input is a
// request URI, a User-Agent value and the document, separated by NUL bytes.
// Checks: no crash; every request gets a strategy with its three factories;
// no more URI patterns than the document has configurations.

#include "FuzzSupport.h"
#include "durovoveziz/strategy/DownloadStrategy.h"
#include "durovoveziz/strategy/StrategySelector.h"
#include "net/HttpHeadersImpl.h"
#include "platform/ByteArrayInputStream.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "tandrix/TandrixContext.h"
#include "tandrix/TandrixParameterContext.h"
#include "tandrix/strategy/DownloadStrategyImpl.h"
#include "tandrix/strategy/StrategySelectorBuilderImpl.h"
#include "thex/XmlEventParser.h"

#include <log4cxx/level.h>

#include <string>

namespace {

using Builder = tandrix::strategy::StrategySelectorBuilderImpl;

struct State {
    std::shared_ptr<tandrix::TandrixContext> context = std::make_shared<tandrix::TandrixContext>();
    Builder::Document current;
    std::unique_ptr<Builder> builder;

    State() {
        context->setParameterContext(std::make_shared<tandrix::TandrixParameterContext>(context->getTimer()));
        auto standard = std::make_shared<tandrix::strategy::DownloadStrategyImpl>();
        standard->setId("default");
        builder = std::make_unique<Builder>([this] { return current; }, standard, nullptr, nullptr, context,
                                            Builder::Options{});
    }
};

std::string field(const std::string& input, size_t& pos) {
    const size_t end = input.find('\0', pos);
    std::string out = input.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? input.size() : end + 1;
    return out;
}

size_t countConfigurations(const std::string& xml) {
    size_t n = 0;
    for (size_t at = xml.find("<StrategyConfiguration"); at != std::string::npos;
         at = xml.find("<StrategyConfiguration", at + 1))
        ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static State* state = [] {
        platform::Logging::configureConsole(log4cxx::Level::getFatal());
        return new State;
    }();
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t pos = 0;
    const std::string uri = field(input, pos);
    const std::string agent = field(input, pos);
    const std::string xml = input.substr(pos);

    state->current = nullptr;
    try {
        platform::ByteArrayInputStream in(xml);
        thex::XmlEventParser parser;
        parser.setMaxBytes(1 << 20);
        state->current = parser.parseDocument(in);
    } catch (const platform::Throwable&) {
        // Not a document: the builder gets none and answers with the default.
    }
    auto selector = state->builder->getStrategySelector();
    fuzzsupport::check(selector != nullptr, "a selector");
    auto headers = std::make_shared<net::HttpHeadersImpl>();
    headers->addHeader("User-Agent", agent);
    for (const auto& h : {std::shared_ptr<net::HttpHeaders>(), std::shared_ptr<net::HttpHeaders>(headers)}) {
        auto chosen = selector->select(uri, h);
        fuzzsupport::check(chosen != nullptr, "a strategy for every request");
        if (chosen != selector->selectDefault()) {
            fuzzsupport::check(chosen->getSourceFactory() && chosen->getVerifierFactory() &&
                                   chosen->getThrottleFactory(),
                               "a document strategy has its three factories");
        }
    }
    fuzzsupport::check(selector->getUriMatchPatterns().size() <= countConfigurations(xml),
                       "no more patterns than configurations");
    return 0;
}
