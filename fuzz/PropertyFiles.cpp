// The engine's property files (tandrix.properties, gateway.properties, the
// -r file) as the loader reads them: the input is the file's bytes, served
// from a resource store behind a resource: URL, then read for the numeric
// settings and the numbered gateway lists. Checks: no crash; lists hold
// exactly the numbered keys up to the first gap.

#include "FuzzSupport.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/ResourceURLConnection.h"
#include "platform/Resources.h"
#include "platform/URL.h"
#include "tandrix/TandrixLoader.h"

#include <log4cxx/level.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        platform::Logging::configureConsole(log4cxx::Level::getFatal());
        return true;
    }();
    (void)once;
    auto store = std::make_shared<platform::Resources>();
    store->add("static/tandrix.properties", std::string_view(reinterpret_cast<const char*>(data), size));
    auto handler = std::make_shared<platform::ResourceURLConnection::Handler>(store);
    tandrix::TandrixLoader::Properties table;
    try {
        table = tandrix::TandrixLoader::loadProperties(platform::URL("resource:/static/tandrix.properties", handler));
    } catch (const platform::IllegalArgumentException&) {
        return 0;  // a malformed \u escape
    }
    for (const char* key : {"tandrix.fileCacheMaxSize", "tandrix.micpMultiPort", "tandrix.kelvraFileSizeThreshold"})
        tandrix::TandrixLoader::getLongPropWithPrecedence(key, {table, table}, 7);
    auto heads = tandrix::TandrixLoader::getPropertyList(table, "gateway.head.", "");
    for (size_t i = 0; i < heads.size(); ++i)
        fuzzsupport::check(table.at("gateway.head." + std::to_string(i + 1)) == heads[i], "list order");
    fuzzsupport::check(!table.count("gateway.head." + std::to_string(heads.size() + 1)), "list stops at the gap");
    return 0;
}
