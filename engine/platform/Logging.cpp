/*
 * Plugs two pattern converters into log4cxx, one for the thread name and one for the nested
 * context, and sets up console logging with them. ThreadNamePatternLayout overrides the table that
 * maps pattern letters to converter factories, so parsing a pattern picks these converters in
 * place of the stock ones. Both converters are stateless, and one shared instance of each serves
 * every layout. configureConsole registers the classes, builds the layout and then replaces
 * whatever the root logger had. Code that uses a configuration file naming the layout must call
 * registerClasses before the file is read.
 */
#include "platform/Logging.h"

#include "platform/ThreadNamePatternLayout.h"

#include <log4cxx/consoleappender.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/pattern/loggingeventpatternconverter.h>
#include <log4cxx/spi/loggingevent.h>

#include <mutex>

// log4cxx's IMPLEMENT_LOG4CXX_OBJECT only works at global scope for
// unqualified names; this is its body for classes inside our namespace.
#define PLATFORM_IMPLEMENT_LOG4CXX_OBJECT(object)                                          \
    const ::log4cxx::helpers::Class& object::getClass() const { return getStaticClass(); }  \
    const ::log4cxx::helpers::Class& object::getStaticClass() {                            \
        static Clazz##object theClass;                                                     \
        return theClass;                                                                   \
    }                                                                                      \
    const ::log4cxx::helpers::ClassRegistration& object::registerClass() {                 \
        static ::log4cxx::helpers::ClassRegistration classReg(object::getStaticClass);     \
        return classReg;                                                                   \
    }

namespace platform {

namespace {

// %t: the full name from the event's diagnostic context, else what log4cxx
// knows of the thread.
class FullThreadNameConverter : public log4cxx::pattern::LoggingEventPatternConverter {
public:
    // Declares the class object members that PLATFORM_IMPLEMENT_LOG4CXX_OBJECT defines below; the
    // two must stay paired for each class.
    DECLARE_LOG4CXX_PATTERN(FullThreadNameConverter)
    BEGIN_LOG4CXX_CAST_MAP()
    LOG4CXX_CAST_ENTRY(FullThreadNameConverter)
    LOG4CXX_CAST_ENTRY_CHAIN(LoggingEventPatternConverter)
    END_LOG4CXX_CAST_MAP()

    FullThreadNameConverter()
        : LoggingEventPatternConverter(LOG4CXX_STR("Thread"), LOG4CXX_STR("thread")) {}

    // The factory that the layout's specifier table points to. Options in braces after the
    // specifier are ignored, which is what allows one instance to be shared by all patterns.
    static log4cxx::pattern::PatternConverterPtr newInstance(const std::vector<log4cxx::LogString>&) {
        static log4cxx::pattern::PatternConverterPtr instance =
            std::make_shared<FullThreadNameConverter>();
        return instance;
    }
    static void touch() { registerClass(); }

    using LoggingEventPatternConverter::format;
    // Tries three sources in order: the name stored under THREAD_NAME_KEY in the diagnostic
    // context, then the user name log4cxx holds for the thread, then its plain thread name. A key
    // that is present wins even if its value is empty.
    void format(const log4cxx::spi::LoggingEventPtr& event, log4cxx::LogString& out,
                log4cxx::helpers::Pool&) const override {
        log4cxx::LogString name;
        if (event->getMDC(LOG4CXX_STR(ThreadNamePatternLayout::THREAD_NAME_KEY), name)) {
            out.append(name);
            return;
        }
        const log4cxx::LogString& user = event->getThreadUserName();
        out.append(user.empty() ? event->getThreadName() : user);
    }
};

PLATFORM_IMPLEMENT_LOG4CXX_OBJECT(FullThreadNameConverter)

// %x: the nested diagnostic context, or nothing at all when it is empty
// (log4cxx would print "null").
class QuietNdcConverter : public log4cxx::pattern::LoggingEventPatternConverter {
public:
    DECLARE_LOG4CXX_PATTERN(QuietNdcConverter)
    BEGIN_LOG4CXX_CAST_MAP()
    LOG4CXX_CAST_ENTRY(QuietNdcConverter)
    LOG4CXX_CAST_ENTRY_CHAIN(LoggingEventPatternConverter)
    END_LOG4CXX_CAST_MAP()

    QuietNdcConverter() : LoggingEventPatternConverter(LOG4CXX_STR("NDC"), LOG4CXX_STR("ndc")) {}

    static log4cxx::pattern::PatternConverterPtr newInstance(const std::vector<log4cxx::LogString>&) {
        static log4cxx::pattern::PatternConverterPtr instance = std::make_shared<QuietNdcConverter>();
        return instance;
    }
    static void touch() { registerClass(); }

    using LoggingEventPatternConverter::format;
    // Appends only when the event carries a context. Under PATTERN an event without one still
    // shows the two spaces around %x, as in "util.FileUtil  - text".
    void format(const log4cxx::spi::LoggingEventPtr& event, log4cxx::LogString& out,
                log4cxx::helpers::Pool&) const override {
        log4cxx::LogString ndc;
        if (event->getNDC(ndc)) out.append(ndc);
    }
};

PLATFORM_IMPLEMENT_LOG4CXX_OBJECT(QuietNdcConverter)

}  // namespace

// Must be expanded inside namespace platform, because the macro pastes the unqualified class name
// into Clazz##object.
PLATFORM_IMPLEMENT_LOG4CXX_OBJECT(ThreadNamePatternLayout)

ThreadNamePatternLayout::ThreadNamePatternLayout() = default;

// While the base class is being constructed, a virtual call reaches PatternLayout's own
// getFormatSpecifiers and not the override below. Passing the pattern to the base constructor
// would therefore give %t and %x the stock converters.
ThreadNamePatternLayout::ThreadNamePatternLayout(const log4cxx::LogString& pattern) {
    // Set after construction so that activateOptions sees our converters.
    setConversionPattern(pattern);
}

// Starts from the stock table, so %p, %d, %c, %m and the rest keep their meaning. Short and long
// spellings are separate keys, and both have to be replaced or "%thread" would print something
// other than "%t".
log4cxx::pattern::PatternMap ThreadNamePatternLayout::getFormatSpecifiers() {
    auto map = PatternLayout::getFormatSpecifiers();
    map[LOG4CXX_STR("t")] = FullThreadNameConverter::newInstance;
    map[LOG4CXX_STR("thread")] = FullThreadNameConverter::newInstance;
    map[LOG4CXX_STR("x")] = QuietNdcConverter::newInstance;
    map[LOG4CXX_STR("ndc")] = QuietNdcConverter::newInstance;
    return map;
}

log4cxx::LoggerPtr Logging::getLogger(const std::string& name) {
    return log4cxx::Logger::getLogger(name);
}

void Logging::configureConsole(const log4cxx::LevelPtr& level) {
    registerClasses();
    auto layout = std::make_shared<ThreadNamePatternLayout>(LOG4CXX_STR(PATTERN));
    auto appender = std::make_shared<log4cxx::ConsoleAppender>(layout, log4cxx::ConsoleAppender::getSystemErr());
    auto root = log4cxx::Logger::getRootLogger();
    // Calling this again, or after another configuration, therefore does not print each line
    // twice.
    root->removeAllAppenders();
    root->addAppender(appender);
    // Loggers without a level of their own inherit this one; a level set directly on a logger
    // still takes precedence.
    root->setLevel(level);
    // Marks the repository as configured, so that log4cxx does not run its automatic configuration
    // over these settings later.
    log4cxx::LogManager::getLoggerRepository()->setConfigured(true);
}

void Logging::registerClasses() {
    static std::once_flag once;
    // Safe to call from several threads: late callers wait until the first has finished, so the
    // classes are registered once this returns.
    std::call_once(once, [] {
        // Touching the class object registers it with log4cxx's class
        // registry, so configuration files can name the layout.
        ThreadNamePatternLayout::registerClass();
        FullThreadNameConverter::touch();
        QuietNdcConverter::touch();
    });
}

}  // namespace platform
