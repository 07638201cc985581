/*
 * Keeps a property table in memory and saves it by rendering the whole table to text and replacing
 * the file. Callers change the table under the monitor, mark it changed and wake the writer
 * thread, which waits out the interval, renders under the monitor and writes under the file lock
 * alone. Every rendering gets a rising number, and a write whose number is not above the last
 * written one is skipped, so flush() and close() can overtake the writer. Loading runs the other
 * way: split into lines, join continuations, cut key from value, then undo the escapes.
 */
#include "util/AsyncPersistentProps.h"

#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/Thread.h"
#include "platform/Utf16.h"
#include "util/FileUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace util {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr log =
        platform::Logging::getLogger("com.ravazivadazizod.util.AsyncPersistentProps");
    return log;
}

std::string errorText(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// UTF-8 to UTF-16 code units, as the escaping works on 16-bit characters.
// A byte that does not start a valid sequence stands for itself
// (ISO-8859-1), so no input is lost or refused.
std::u16string toUtf16(std::string_view s) {
    // Indexed by the number of continuation bytes: the smallest code point that needs that length.
    // E0 80 AF decodes to 0x2F, which is below 0x800, so it is refused as overlong.
    static constexpr uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
    std::u16string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        auto b0 = static_cast<uint8_t>(s[i]);
        // C0 and C1 could only start overlong forms, and bytes from F5 up would pass U+10FFFF, so
        // they get 0 here, as do ASCII and stray continuation bytes.
        size_t extra = b0 >= 0xC2 && b0 <= 0xDF ? 1 : b0 >= 0xE0 && b0 <= 0xEF ? 2 : b0 >= 0xF0 && b0 <= 0xF4 ? 3 : 0;
        uint32_t cp = b0;
        // A sequence cut off by the end of the text is not valid; this test also keeps the loop
        // below within the text.
        bool ok = extra > 0 && extra < s.size() - i;
        if (ok) {
            // The mask keeps the payload bits of the lead byte. For C3 A9 it is 0x1F, leaving 3,
            // and (3 << 6) | 0x29 gives U+00E9.
            cp = b0 & (0x3Fu >> extra);
            for (size_t k = 1; k <= extra && ok; ++k) {
                auto b = static_cast<uint8_t>(s[i + k]);
                ok = (b & 0xC0) == 0x80;
                cp = (cp << 6) | (b & 0x3Fu);
            }
            // Overlong forms, surrogates and values above U+10FFFF are not UTF-8.
            ok = ok && cp >= minimum[extra] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (!ok) {
            // ASCII takes this branch too. Only one byte is used up, so what follows a broken lead
            // is examined afresh: C3 41 becomes U+00C3 and "A".
            out.push_back(static_cast<char16_t>(b0));
            ++i;
        } else if (cp >= 0x10000) {
            // Splits into a surrogate pair: U+1F600 leaves 0xF600, whose upper ten bits give D83D
            // and lower ten DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
            i += extra + 1;
        } else {
            out.push_back(static_cast<char16_t>(cp));
            i += extra + 1;
        }
    }
    return out;
}

// Line ends are not listed because parse() has already cut the text at them.
bool isBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\f'; }

int hexValue(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// Runs on the key and the value separately, after parseLine() has found the separator; unescaping
// earlier would make an escaped "=" look like a real one.
std::string unescape(std::u16string_view s) {
    std::u16string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char16_t c = s[i];
        if (c != u'\\') {
            out.push_back(c);
            continue;
        }
        if (++i == s.size()) break;  // a lone final backslash stands for nothing
        c = s[i];
        switch (c) {
            case u't': out.push_back(u'\t'); break;
            case u'n': out.push_back(u'\n'); break;
            case u'r': out.push_back(u'\r'); break;
            case u'f': out.push_back(u'\f'); break;
            case u'u': {
                uint32_t value = 0;
                for (int k = 0; k < 4; ++k) {
                    int digit = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
                    if (digit < 0) throw platform::IllegalArgumentException("Malformed \\uxxxx encoding.");
                    value = (value << 4) | static_cast<uint32_t>(digit);
                    // Leaves i on the last digit, as the outer loop steps past it.
                    ++i;
                }
                out.push_back(static_cast<char16_t>(value));
                break;
            }
            // Covers the escaped separators, blanks and backslash, and drops the backslash before
            // any other character: "\q" is read as "q".
            default: out.push_back(c); break;
        }
    }
    return platform::Utf16::toUtf8(out);
}

// One logical line (continuations already joined): key, separator, value.
void parseLine(std::u16string_view line, AsyncPersistentProps::Table& table) {
    // For "a\:b = c" the escaped colon stays in the key, the blank at index 4 ends it, and the
    // next loop takes the "=" and the blank after it. The result is key "a:b" and value "c".
    size_t keyLen = 0;
    // A line without a separator keeps this start and gets an empty value.
    size_t valueStart = line.size();
    bool hasSeparator = false;
    bool precedingBackslash = false;
    while (keyLen < line.size()) {
        char16_t c = line[keyLen];
        if ((c == u'=' || c == u':') && !precedingBackslash) {
            valueStart = keyLen + 1;
            hasSeparator = true;
            break;
        }
        if (isBlank(c) && !precedingBackslash) {
            valueStart = keyLen + 1;
            break;
        }
        // Two backslashes in a row cancel out, so in "a\\=b" the "=" still separates, while in
        // "a\=b" it belongs to the key.
        precedingBackslash = c == u'\\' ? !precedingBackslash : false;
        ++keyLen;
    }
    while (valueStart < line.size()) {
        char16_t c = line[valueStart];
        if (!isBlank(c)) {
            // At most one "=" or ":" is consumed as the separator; "a==b" has the value "=b".
            if (!hasSeparator && (c == u'=' || c == u':'))
                hasSeparator = true;
            else
                break;
        }
        ++valueStart;
    }
    std::string key = unescape(line.substr(0, keyLen));
    std::string value = unescape(line.substr(valueStart));
    table[std::move(key)] = std::move(value);
}

// An odd run ends in a backslash that is not itself escaped, which continues the line. An even run
// is just literal backslashes.
bool endsInOddBackslashes(std::u16string_view s) {
    size_t n = 0;
    while (n < s.size() && s[s.size() - 1 - n] == u'\\') ++n;
    return n % 2 == 1;
}

std::u16string_view skipBlanks(std::u16string_view s) {
    size_t i = 0;
    while (i < s.size() && isBlank(s[i])) ++i;
    return s.substr(i);
}

// Measures intervals, since this clock does not jump when the system time is set; the system clock
// below serves only the date line.
int64_t steadyMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t systemMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Writes all bytes; false with errno set on failure.
bool writeAll(int fd, const uint8_t* data, size_t size) {
    // write() may take fewer bytes than asked, so the loop goes on with the remainder; an
    // interrupted call is simply repeated.
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::string readFile(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw platform::IOException(errorText(file.string(), errno));
    std::string bytes;
    char chunk[8192];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first because close() may change errno.
            int err = errno;
            ::close(fd);
            throw platform::IOException(errorText(file.string(), err));
        }
        if (n == 0) break;
        bytes.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return bytes;
}

}  // namespace

AsyncPersistentProps::AsyncPersistentProps(std::filesystem::path file, int64_t rewriteInterval, Clock clock)
    : file_(std::move(file)), rewriteInterval_(rewriteInterval), clock_(std::move(clock)) {
    if (rewriteInterval_ < 0) throw platform::IllegalArgumentException("Negative rewrite interval");
    {
        platform::Synchronized sync(monitor_);
        std::error_code ec;
        if (std::filesystem::exists(file_, ec)) {
            std::string bytes = readFile(file_);
            std::lock_guard<std::mutex> table(propertiesLock_);
            parse(bytes, properties_);
            // Counts loading as a write, so the first background rewrite comes no sooner than one
            // interval from here.
            lastFlushTime_ = now();
        } else {
            std::lock_guard<std::mutex> io(ioLock_);
            xFlush();
        }
    }
    // Started last, when the table and the flush time are set. If anything above throws, no thread
    // is left behind, which matters because the destructor does not run for a half-built object.
    propsWriter_ = platform::Thread::create([this] { run(); }, "Props Writer :" + file_.filename().string());
    propsWriter_->start();
}

// An error of the final write is logged, since a destructor must not throw. shutdown() then marks
// the table closed even if close() failed, and waits until the writer no longer uses the members.
AsyncPersistentProps::~AsyncPersistentProps() {
    try {
        close();
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(logger(), "Could not write " << file_.string() << " on close: " << platform::describe(e));
    } catch (...) {
        LOG4CXX_ERROR(logger(), "Could not write " << file_.string() << " on close");
    }
    shutdown();
}

void AsyncPersistentProps::shutdown() noexcept {
    try {
        {
            // This scope must end before the join: the writer needs the monitor to leave its wait,
            // and holding it here would block both threads.
            platform::Synchronized sync(monitor_);
            closed_ = true;
            monitor_.notifyAll();
        }
        // A thread that joined itself would wait forever.
        if (propsWriter_ && propsWriter_.get() != platform::Thread::currentThread().get()) {
            // The writer needs no more than one rendering to see the flag;
            // an interruption of our wait must not leave it running on us.
            for (;;) {
                try {
                    propsWriter_->join();
                    break;
                } catch (const platform::InterruptedException&) {
                }
            }
        }
    } catch (...) {
    }
}

int64_t AsyncPersistentProps::now() const { return clock_ ? clock_() : steadyMillis(); }

std::optional<std::string> AsyncPersistentProps::setProperty(const std::string& key, const std::string& value) {
    platform::Synchronized sync(monitor_);
    xCheckState();
    std::optional<std::string> previous;
    {
        std::lock_guard<std::mutex> table(propertiesLock_);
        auto [it, inserted] = properties_.try_emplace(key, value);
        if (!inserted) {
            // The old value is moved out for the caller before the new one takes its place.
            previous = std::move(it->second);
            it->second = value;
        }
    }
    // Setting an equal value counts as a change as well and leads to a rewrite.
    changed_ = true;
    // A writer still waiting out its interval only recomputes the time left, so a burst of changes
    // ends up in one rewrite.
    monitor_.notifyAll();
    return previous;
}

void AsyncPersistentProps::clear() {
    platform::Synchronized sync(monitor_);
    xCheckState();
    {
        std::lock_guard<std::mutex> table(propertiesLock_);
        properties_.clear();
    }
    changed_ = true;
    monitor_.notifyAll();
}

std::optional<std::string> AsyncPersistentProps::getProperty(const std::string& key) {
    platform::Synchronized sync(monitor_);
    std::lock_guard<std::mutex> table(propertiesLock_);
    auto it = properties_.find(key);
    if (it == properties_.end()) return std::nullopt;
    return it->second;
}

void AsyncPersistentProps::flush() {
    platform::Synchronized sync(monitor_);
    // Waits for a write in progress. That cannot deadlock, because the writer does not ask for the
    // monitor while it holds this lock.
    std::lock_guard<std::mutex> io(ioLock_);
    // Tested before closed_ because xFail() sets both; the other order would hide the error behind
    // a silent return.
    if (ioe_) throw platform::IllegalStateException(ioeMessage_, ioe_);
    if (closed_) return;
    xFlush();
}

void AsyncPersistentProps::close() {
    platform::Synchronized sync(monitor_);
    // A second close, or one after a write error, returns without an exception.
    if (closed_) return;
    {
        // A rendering the writer made but has not written yet would land
        // after close returned; writing a fresh one now makes the file
        // current at once, and the writer then skips its older bytes.
        std::lock_guard<std::mutex> io(ioLock_);
        // The second test catches a rendering whose write is still outstanding. With 5 rendered
        // and 4 written, changed_ is already false, yet this writes number 6, and the writer then
        // skips its 5.
        if (changed_ || writtenGeneration_ < renderedGeneration_) xFlush();
    }
    closed_ = true;
    // Every wait of the writer is on this monitor, so a notification is
    // enough to end it; it then sees the flag and stops without writing.
    monitor_.notifyAll();
}

void AsyncPersistentProps::xCheckState() {
    if (ioe_) throw platform::IllegalStateException(ioeMessage_, ioe_);
    if (closed_) throw platform::IllegalStateException("Sorry, we're closed");
}

// Caller holds the monitor. The first error is kept, and an error arriving after close() is not
// recorded, so the table then just reports that it is closed.
void AsyncPersistentProps::xFail(std::exception_ptr error, const std::string& message) {
    if (closed_) return;
    ioe_ = std::move(error);
    ioeMessage_ = message;
    closed_ = true;
    monitor_.notifyAll();
}

// changed_ is cleared last, so a write that throws leaves the change pending for the next flush or
// close. The monitor, held throughout, keeps new changes from slipping in between rendering and
// clearing.
void AsyncPersistentProps::xFlush() {
    uint64_t generation = 0;
    std::vector<uint8_t> bytes = xGetPropertiesAsByteArray(generation);
    int64_t t = xRewritePropertiesFile(bytes, generation);
    lastFlushTime_ = t;
    changed_ = false;
}

std::vector<uint8_t> AsyncPersistentProps::xGetPropertiesAsByteArray(uint64_t& generation) {
    baos_.clear();
    {
        std::lock_guard<std::mutex> table(propertiesLock_);
        render(properties_, formatDate(systemMillis()), baos_);
    }
    // Numbered under the monitor, so a higher number never holds older content.
    generation = ++renderedGeneration_;
    // The writer uses its bytes after releasing the monitor, when another rendering may already be
    // refilling baos_; hence the copy.
    return std::vector<uint8_t>(baos_.begin(), baos_.end());
}

int64_t AsyncPersistentProps::xRewritePropertiesFile(const std::vector<uint8_t>& bytes, uint64_t generation) {
    // The writer renders under the monitor but writes after releasing it, so
    // a flush or close may have written a newer rendering in between; the
    // older bytes must not replace it.
    if (generation <= writtenGeneration_) return now();

    std::filesystem::path temp = file_;
    // Appends to the name, so the temporary file sits in the same directory and the rename stays
    // within one file system, where it replaces the target in one step.
    temp += TEMP_SUFFIX;
    // Truncation discards whatever an earlier, broken-off rewrite left under this name.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw platform::IOException(errorText(temp.string(), errno));
    // The replacement keeps the permissions of the file it replaces.
    struct stat st;
    if (::stat(file_.c_str(), &st) == 0) (void)::fchmod(fd, st.st_mode & 07777);
    // Takes the error number as an argument because close() and unlink() may overwrite errno
    // before the message is built.
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw platform::IOException(errorText(temp.string(), err));
    };
    if (!writeAll(fd, bytes.data(), bytes.size())) fail(errno);
    // On disk before the rename, so that a power loss cannot leave the new
    // name pointing at an empty file.
    if (::fdatasync(fd) != 0) fail(errno);
    // Some file systems report a write error only on close. fail() is not used here, as it would
    // close the descriptor a second time.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        throw platform::IOException(errorText(temp.string(), err));
    }
    int64_t written = now();
    if (::rename(temp.c_str(), file_.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        throw platform::IOException(errorText(file_.string(), err));
    }
    // Set only once the rename has succeeded; after an earlier failure close() still finds this
    // number below the rendered one and writes again.
    writtenGeneration_ = generation;
    rewriteCount_.fetch_add(1);
    // The new name is only durable once the directory entry is on disk.
    FileUtil::syncDirectory(file_.parent_path());
    return written;
}

// Each round waits out the interval, waits for a change, renders under the monitor and writes
// without it, so callers are not held up by the monitor during disk work.
void AsyncPersistentProps::run() {
    try {
        int64_t t;
        {
            platform::Synchronized sync(monitor_);
            t = lastFlushTime_;
        }
        for (;;) {
            std::vector<uint8_t> bytes;
            uint64_t generation = 0;
            {
                platform::Synchronized sync(monitor_);
                lastFlushTime_ = t;
                try {
                    if (!closed_) {
                        for (;;) {
                            // A clock reading before the last write counts as no time passed.
                            int64_t elapsed = std::max<int64_t>(now() - lastFlushTime_, 0);
                            if (closed_ || elapsed >= rewriteInterval_) break;
                            // With an interval of 1000 and 300 elapsed this waits 700. The
                            // argument is at least 1, as the test above leaves the loop otherwise,
                            // and each wake-up measures again.
                            monitor_.wait(rewriteInterval_ - elapsed);
                        }
                    }
                    while (!closed_ && !changed_) monitor_.wait();
                } catch (const platform::InterruptedException&) {
                    continue;  // nobody stops the writer that way; check again
                }
                bytes = xGetPropertiesAsByteArray(generation);
                // Cleared in the same monitor section as the rendering, so a change made during
                // the write sets it again and gets its own rewrite.
                changed_ = false;
                // The rendering just made is dropped: close() writes pending changes before it
                // sets the flag, and after a failure nothing more is written.
                if (closed_) break;
            }
            try {
                std::lock_guard<std::mutex> io(ioLock_);
                t = xRewritePropertiesFile(bytes, generation);
            } catch (const std::exception& e) {
                LOG4CXX_ERROR(logger(), "Could not write " << file_.string() << ": " << platform::describe(e));
                // The file lock was released when the exception left the try block, so taking the
                // monitor here keeps the lock order.
                platform::Synchronized sync(monitor_);
                xFail(std::current_exception(), e.what());
                t = lastFlushTime_;
            }
        }
    } catch (const std::exception& e) {
        // Reached by failures outside the file write, such as in rendering. Closing the table
        // makes later changes fail, where they would otherwise be accepted with no writer to save
        // them.
        LOG4CXX_ERROR(logger(), "Props writer of " << file_.string() << " failed: " << platform::describe(e));
        platform::Synchronized sync(monitor_);
        xFail(std::current_exception(), e.what());
    } catch (...) {
        LOG4CXX_ERROR(logger(), "Props writer of " << file_.string() << " failed");
        platform::Synchronized sync(monitor_);
        xFail(std::current_exception(), "Props writer failed");
    }
}

void AsyncPersistentProps::render(const Table& table, const std::string& date, std::string& out) {
    out += '#';
    out += date;
    out += LINE_SEPARATOR;
    // Entries come in the order of the hash table, which is not sorted and may differ between
    // rewrites.
    for (const auto& [key, value] : table) {
        escape(key, true, out);
        out += '=';
        escape(value, false, out);
        out += LINE_SEPARATOR;
    }
}

void AsyncPersistentProps::escape(std::string_view utf8, bool isKey, std::string& out) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::u16string text = toUtf16(utf8);
    for (size_t x = 0; x < text.size(); ++x) {
        char16_t c = text[x];
        switch (c) {
            case u' ':
                if (x == 0 || isKey) out += '\\';
                out += ' ';
                break;
            case u'\\': out += "\\\\"; break;
            case u'\t': out += "\\t"; break;
            case u'\n': out += "\\n"; break;
            case u'\r': out += "\\r"; break;
            case u'\f': out += "\\f"; break;
            case u'=':
            case u':':
            case u'#':
            // "#" and "!" are escaped so that a key starting with one is not read back as a
            // comment.
            case u'!':
                out += '\\';
                out += static_cast<char>(c);
                break;
            default:
                if (c < 0x20 || c > 0x7E) {
                    out += "\\u";
                    out += hex[(c >> 12) & 0xF];
                    out += hex[(c >> 8) & 0xF];
                    out += hex[(c >> 4) & 0xF];
                    out += hex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
}

void AsyncPersistentProps::parse(std::string_view bytes, Table& table) {
    // ISO-8859-1: every byte is the character of the same number.
    std::u16string text;
    text.reserve(bytes.size());
    // The inner cast matters where char is signed: byte E9 would otherwise widen to FFE9.
    for (char b : bytes) text.push_back(static_cast<char16_t>(static_cast<uint8_t>(b)));

    std::vector<std::u16string_view> lines;
    std::u16string_view rest(text);
    while (!rest.empty()) {
        size_t end = rest.find_first_of(u"\r\n");
        if (end == std::u16string_view::npos) {
            lines.push_back(rest);
            break;
        }
        lines.push_back(rest.substr(0, end));
        size_t next = end + 1;
        // "\r\n" counts as one line end.
        if (rest[end] == u'\r' && next < rest.size() && rest[next] == u'\n') ++next;
        rest = rest.substr(next);
    }

    for (size_t i = 0; i < lines.size(); ++i) {
        std::u16string_view first = skipBlanks(lines[i]);
        // Tested only where a logical line begins, so a continuation starting with "#" is data,
        // and a comment ending in a backslash does not continue.
        if (first.empty() || first[0] == u'#' || first[0] == u'!') continue;
        std::u16string logical(first);
        while (endsInOddBackslashes(logical)) {
            // Drops the continuing backslash and joins the next line without its indentation:
            // "a=b\" followed by "  c" gives "a=bc". On the last line there is nothing to join.
            logical.pop_back();
            if (++i == lines.size()) break;
            logical += skipBlanks(lines[i]);
        }
        parseLine(logical, table);
    }
}

std::string AsyncPersistentProps::formatDate(int64_t epochMillis) {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t seconds = static_cast<std::time_t>(epochMillis / 1000);
    std::tm tm{};
    if (::localtime_r(&seconds, &tm) == nullptr) return "";
    char text[96];
    // The name tables match tm's numbering, Sunday and January being 0. In zone UTC, 0 gives "Thu
    // Jan 01 00:00:00 UTC 1970".
    std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %s %d", days[tm.tm_wday % 7], months[tm.tm_mon % 12],
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_zone != nullptr ? tm.tm_zone : "GMT",
                  tm.tm_year + 1900);
    return text;
}

}  // namespace util
