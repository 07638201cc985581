#pragma once
// Policy documents handed to the lookups in tests: the text parsed as the
// loaders parse a fetched document, held by a loader that never fetches.

#include "platform/ByteArrayInputStream.h"
#include "platform/Logging.h"
#include "platform/URL.h"
#include "tandrix/ConfigLoader.h"
#include "thex/XmlEventParser.h"
#include "util/NameableTimer.h"

#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include <atomic>
#include <memory>
#include <string>

namespace testsupport {

inline tandrix::ConfigLoader::Document parsePolicy(const std::string& text) {
    thex::XmlEventParser parser;
    parser.setMaxBytes(tandrix::ConfigLoader::MAX_DOCUMENT_BYTES);
    platform::ByteArrayInputStream in{std::string_view(text)};
    return parser.parseDocument(in);
}

// Holds the document it is given (none at first, when made without one) and
// counts the calls that asked for it.
class FixedPolicyLoader : public tandrix::ConfigLoader {
public:
    explicit FixedPolicyLoader(Document document = nullptr)
        : ConfigLoader(platform::URL("http://127.0.0.1/policy.xml"), nullptr, options()) {
        setDocument(std::move(document));
    }
    static std::shared_ptr<FixedPolicyLoader> of(const std::string& text) {
        return std::make_shared<FixedPolicyLoader>(parsePolicy(text));
    }

    Document getConfig() override {
        ++calls;
        return getDocument();
    }
    void replace(Document document) { setDocument(std::move(document)); }

    std::atomic<int> calls{0};

private:
    static Options options() {
        Options o;
        static auto timer = std::make_shared<util::NameableTimer>("Test Policy Loader Timer");
        o.timer = timer;
        return o;
    }
};

// Lowers one logger's level for the life of the object (the tests' console
// configuration shows warnings only).
class ScopedLogLevel {
public:
    ScopedLogLevel(const std::string& name, const log4cxx::LevelPtr& level)
        : logger_(platform::Logging::getLogger(name)), old_(logger_->getLevel()) {
        logger_->setLevel(level);
    }
    ~ScopedLogLevel() { logger_->setLevel(old_); }
    ScopedLogLevel(const ScopedLogLevel&) = delete;
    ScopedLogLevel& operator=(const ScopedLogLevel&) = delete;

private:
    log4cxx::LoggerPtr logger_;
    log4cxx::LevelPtr old_;
};

}  // namespace testsupport
