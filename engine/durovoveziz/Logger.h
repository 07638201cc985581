#pragma once
// The cache's own logger: messages go out under a category, a handle made by
// the logger for a name. LoggingBridgeImpl sends them to the logging library,
// NopLoggerImpl drops them.
//
// API:
//   getCategory(name)              the category of that name
//   log(category, message[, e])    under the category; a null category
//                                  means the logger's default one
//   log(message[, e])              under the default category
//   setContext(context)            the context the logger serves; the
//                                  context owns its logger, so it is kept
//                                  weakly
//   isEnabled(category)            whether a message under it is written
//
// Logging never fails its caller.

#include <exception>
#include <memory>
#include <string>

namespace durovoveziz {

class DurovoVezizContext;

class Logger {
public:
    // A marker: what it means is the logger's own business.
    class Category {
    public:
        virtual ~Category() = default;

    protected:
        Category() = default;
    };

    virtual ~Logger() = default;

    virtual std::shared_ptr<Category> getCategory(const std::string& name) = 0;
    virtual void log(const std::shared_ptr<Category>& category, const std::string& message) = 0;
    virtual void log(const std::shared_ptr<Category>& category, const std::string& message,
                     std::exception_ptr error) = 0;
    virtual void log(const std::string& message) = 0;
    virtual void log(const std::string& message, std::exception_ptr error) = 0;
    virtual void setContext(const std::shared_ptr<DurovoVezizContext>& context) = 0;
    // Whether a message under the category would be written, so that a
    // caller on a busy path builds none that nobody reads; a logger that
    // cannot tell says yes.
    virtual bool isEnabled(const std::shared_ptr<Category>& category) {
        (void)category;
        return true;
    }

protected:
    Logger() = default;
    Logger(const Logger&) = default;
    Logger& operator=(const Logger&) = default;
};

}  // namespace durovoveziz
