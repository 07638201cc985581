#pragma once
// The failure kinds every component raises. Each carries its fixed English
// message in what(); an I/O failure may carry the failure that caused it.

#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

namespace platform {

// Base of every failure the engine raises. "Exceptions" (recoverable failures)
// derive from Exception; the more serious category derives from Error.
class Throwable : public std::exception {
public:
    explicit Throwable(std::string message = {}, std::exception_ptr cause = nullptr)
        : message_(std::move(message)), cause_(std::move(cause)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& getMessage() const noexcept { return message_; }
    // The failure that caused this one, or null.
    std::exception_ptr getCause() const noexcept { return cause_; }
    // Name of the failure kind, used in log lines ("IOException: ...").
    virtual const char* kind() const noexcept { return "Throwable"; }
    // "Kind: message", or just the kind when there is no message.
    std::string toString() const {
        return message_.empty() ? std::string(kind()) : std::string(kind()) + ": " + message_;
    }

private:
    std::string message_;
    std::exception_ptr cause_;
};

#define PLATFORM_FAILURE_KIND(Name, Base)                                                   \
    class Name : public Base {                                                              \
    public:                                                                                 \
        explicit Name(std::string message = {}, std::exception_ptr cause = nullptr)         \
            : Base(std::move(message), std::move(cause)) {}                                 \
        const char* kind() const noexcept override { return #Name; }                        \
    };

PLATFORM_FAILURE_KIND(Exception, Throwable)
// The serious category: caught separately where a component names both.
PLATFORM_FAILURE_KIND(Error, Throwable)
// A native library or one of its functions could not be loaded.
PLATFORM_FAILURE_KIND(UnsatisfiedLinkError, Error)

PLATFORM_FAILURE_KIND(RuntimeException, Exception)
PLATFORM_FAILURE_KIND(IllegalArgumentException, RuntimeException)
PLATFORM_FAILURE_KIND(NumberFormatException, IllegalArgumentException)
PLATFORM_FAILURE_KIND(IllegalStateException, RuntimeException)
PLATFORM_FAILURE_KIND(UnsupportedOperationException, RuntimeException)
PLATFORM_FAILURE_KIND(NullPointerException, RuntimeException)
PLATFORM_FAILURE_KIND(NoSuchElementException, RuntimeException)
PLATFORM_FAILURE_KIND(ConcurrentModificationException, RuntimeException)
PLATFORM_FAILURE_KIND(IndexOutOfBoundsException, RuntimeException)
PLATFORM_FAILURE_KIND(ArithmeticException, RuntimeException)
PLATFORM_FAILURE_KIND(IllegalMonitorStateException, RuntimeException)
PLATFORM_FAILURE_KIND(NoSuchMethodException, Exception)
// A blocking wait, sleep or read woken by Thread::interrupt.
PLATFORM_FAILURE_KIND(InterruptedException, Exception)

PLATFORM_FAILURE_KIND(IOException, Exception)
PLATFORM_FAILURE_KIND(EOFException, IOException)
PLATFORM_FAILURE_KIND(FileNotFoundException, IOException)
PLATFORM_FAILURE_KIND(InterruptedIOException, IOException)
// A connect or read of a network connection ran past its time-out.
PLATFORM_FAILURE_KIND(SocketTimeoutException, InterruptedIOException)
// A listening socket could not be bound to its address; the message starts
// with the system's reason ("Address already in use").
PLATFORM_FAILURE_KIND(BindException, IOException)
// A host name has no address (the message is the name).
PLATFORM_FAILURE_KIND(UnknownHostException, IOException)
// A URL text could not be parsed, or names a protocol without a handler.
PLATFORM_FAILURE_KIND(MalformedURLException, IOException)
// A TLS connection could not be set up or its peer was not trusted.
PLATFORM_FAILURE_KIND(SSLException, IOException)
// An HTTP connection rule was broken.
PLATFORM_FAILURE_KIND(ProtocolException, IOException)

#undef PLATFORM_FAILURE_KIND

// A text could not be parsed; the position is the offset of the fault, or -1.
class ParseException : public Exception {
public:
    ParseException(std::string message, int32_t errorOffset, std::exception_ptr cause = nullptr)
        : Exception(std::move(message), std::move(cause)), errorOffset_(errorOffset) {}
    int32_t getErrorOffset() const noexcept { return errorOffset_; }
    const char* kind() const noexcept override { return "ParseException"; }

private:
    int32_t errorOffset_;
};

// Text of any caught failure for log lines: "Kind: message" for our own kinds,
// the plain what() for anything else.
inline std::string describe(const std::exception& e) {
    if (auto* t = dynamic_cast<const Throwable*>(&e)) return t->toString();
    return e.what();
}

// The same for a stored failure; `otherwise` for none, or for one that is not
// a std::exception.
inline std::string describe(const std::exception_ptr& e, const char* otherwise = "unknown error") {
    if (!e) return otherwise;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return describe(x);
    } catch (...) {
        return otherwise;
    }
}

// The plain what() of a stored failure; `otherwise` as above.
inline std::string whatOf(const std::exception_ptr& e, const char* otherwise = "") {
    if (!e) return otherwise;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return otherwise;
    }
}

}  // namespace platform
