// The mirror policy document and a requested URL: the input's first line is
// the URL, the rest the document, fetched and parsed as the loaders do (no
// entity is expanded, nothing is fetched) and looked up as a download
// would. Checks: no crash and no failure out of mirrorsFor; every mirror is
// an http or https URL; no mirror comes twice.

#include "FuzzSupport.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/ResourceURLConnection.h"
#include "platform/Resources.h"
#include "platform/URL.h"
#include "platform/URLStreamHandler.h"
#include "tandrix/ConfigLoader.h"
#include "tandrix/supplemental/PolicyLookup.h"
#include "tandrix/supplemental/VrellMirrorBuilder.h"
#include "util/NameableTimer.h"

#include <log4cxx/level.h>

#include <set>

namespace {

class CurrentDocument : public platform::URLStreamHandler {
public:
    std::shared_ptr<const platform::Resources> current;
    std::shared_ptr<platform::URLConnection> openConnection(const platform::URL& u) override {
        return std::make_shared<platform::ResourceURLConnection>(u, current);
    }
};

// Hands the lookup the document of the current input.
class HeldDocument : public tandrix::ConfigLoader {
public:
    HeldDocument(Options options) : ConfigLoader(platform::URL("http://127.0.0.1/mirrors.xml"), nullptr, options) {}
    Document getConfig() override { return document; }
    Document document;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto* handler = [] {
        platform::Logging::configureConsole(log4cxx::Level::getFatal());
        return new std::shared_ptr<CurrentDocument>(std::make_shared<CurrentDocument>());
    }();
    static tandrix::ConfigLoader::Options* options = [] {
        auto* o = new tandrix::ConfigLoader::Options;
        o->timer = std::make_shared<util::NameableTimer>("Fuzz ConfigLoader Timer");
        return o;
    }();
    static auto* fetcher = new std::shared_ptr<tandrix::ConfigLoader>(
        tandrix::ConfigLoader::create(platform::URL("resource:/mirrors.xml", *handler), nullptr, *options));
    static auto* held = new std::shared_ptr<HeldDocument>(std::make_shared<HeldDocument>(*options));
    static auto* builder = new tandrix::supplemental::VrellMirrorBuilder(*held);

    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t newline = input.find('\n');
    const std::string url = input.substr(0, newline);
    auto store = std::make_shared<platform::Resources>();
    store->add("mirrors.xml", newline == std::string::npos ? std::string_view() : std::string_view(input).substr(newline + 1));
    (*handler)->current = store;
    try {
        (*held)->document = (*fetcher)->fetchConfig();
    } catch (const platform::IOException&) {
        return 0;
    }
    const auto mirrors = builder->mirrorsFor(url);
    std::set<std::string> seen;
    for (const auto& mirror : mirrors) {
        fuzzsupport::check(tandrix::supplemental::PolicyLookup::isHttpUrl(mirror), "mirror is an http(s) URL", mirror);
        fuzzsupport::check(seen.insert(mirror).second, "mirror listed once", mirror);
    }
    return 0;
}
