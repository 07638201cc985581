// Remote policy documents through the loader's fetch: the input is the
// document's bytes, served behind a resource: URL, fetched and parsed as a
// policy document is. Entity declarations (expansion bombs, external
// entities) stay bounded: nothing is expanded or fetched. Checks: no crash;
// a failure is "Error parsing: " + the URL.

#include "FuzzSupport.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/ResourceURLConnection.h"
#include "platform/Resources.h"
#include "platform/URL.h"
#include "platform/URLStreamHandler.h"
#include "tandrix/ConfigLoader.h"
#include "util/NameableTimer.h"

#include <log4cxx/level.h>

namespace {

// Opens the current input as the document.
class CurrentDocument : public platform::URLStreamHandler {
public:
    std::shared_ptr<const platform::Resources> current;
    std::shared_ptr<platform::URLConnection> openConnection(const platform::URL& u) override {
        return std::make_shared<platform::ResourceURLConnection>(u, current);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto* handler = [] {
        platform::Logging::configureConsole(log4cxx::Level::getFatal());
        return new std::shared_ptr<CurrentDocument>(std::make_shared<CurrentDocument>());
    }();
    static auto* loader = [] {
        tandrix::ConfigLoader::Options options;
        options.timer = std::make_shared<util::NameableTimer>("Fuzz ConfigLoader Timer");
        return new std::shared_ptr<tandrix::ConfigLoader>(tandrix::ConfigLoader::create(
            platform::URL("resource:/policy.xml", *handler), nullptr, options));
    }();
    auto store = std::make_shared<platform::Resources>();
    store->add("policy.xml", std::string_view(reinterpret_cast<const char*>(data), size));
    (*handler)->current = store;
    try {
        auto document = (*loader)->fetchConfig();
        fuzzsupport::check(document != nullptr, "a fetch without a failure has a document");
    } catch (const platform::IOException& e) {
        fuzzsupport::check(std::string(e.what()) == "Error parsing: resource:/policy.xml", "failure message", e.what());
    }
    return 0;
}
