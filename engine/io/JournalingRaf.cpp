#include "io/JournalingRaf.h"

#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/Monitor.h"

#include <climits>
#include <exception>
#include <system_error>
#include <utility>

namespace io {

namespace {

log4cxx::LoggerPtr logger() {
    static const log4cxx::LoggerPtr log = platform::Logging::getLogger("com.ravazivadazizod.io.JournalingRaf");
    return log;
}

}  // namespace

JournalingRaf::JournalingRaf(std::shared_ptr<Raf> raf, std::shared_ptr<Journal> journal)
    : FilterRaf(std::move(raf)), journal_(std::move(journal)) {
    if (!journal_) throw platform::NullPointerException("journal");
    if (link()->getMode() == "r") throw platform::IllegalStateException("Can't create a journal for a read-only file.");
    if (const auto f = link()->getFile()) journal_->setTargetFile(*f);
}

void JournalingRaf::seekAndWrite(int64_t pos, const uint8_t* b, int32_t off, int32_t len) {
    IoLockGuard g(*this);
    FilterRaf::seekAndWrite(pos, b, off, len);
    // A write of nothing is a valid write; there is no range to record.
    if (!journal_ || len == 0) return;
    if (len < 0) throw platform::IllegalArgumentException("min cannot be greater than max");
    const int64_t span = static_cast<int64_t>(len) - 1;
    journal_->addByteRange(util::Range(pos, pos > INT64_MAX - span ? INT64_MAX : pos + span));
}

void JournalingRaf::renameTo(const std::filesystem::path& dest) {
    IoLockGuard g(*this);
    FilterRaf::renameTo(dest);
    if (!journal_ || journalClosed_) return;
    if (const auto f = link()->getFile()) journal_->setTargetFile(*f);
    journal_->flush();
}

void JournalingRaf::setReadOnly() {
    IoLockGuard g(*this);
    FilterRaf::setReadOnly();
    if (journal_) deleteJournal();
}

void JournalingRaf::deleteOnClose() {
    IoLockGuard g(*this);
    FilterRaf::deleteOnClose();
    if (journal_) deleteJournal();
}

void JournalingRaf::deleteJournal() {
    IoLockGuard g(*this);
    if (!journal_) return;
    const std::filesystem::path file = journal_->getFile();
    if (!journalClosed_) {
        try {
            journal_->close();
        } catch (const platform::IOException& e) {
            // The journal is going anyway; its last rewrite no longer matters.
            LOG4CXX_WARN(logger(), "Could not close journal " << file.string() << ": " << platform::describe(e));
        } catch (const platform::IllegalStateException& e) {
            // The table's writer failed earlier, so the journal on disk is
            // stale anyway; the data file's completion must not fail for it.
            LOG4CXX_WARN(logger(), "Journal " << file.string() << " was already closed: " << platform::describe(e));
        }
    }
    std::error_code ec;
    std::filesystem::remove(file, ec);
    journal_.reset();
}

void JournalingRaf::close() {
    IoLockGuard g(*this);
    // The journal is closed (its last ranges written, its writer stopped)
    // whatever the data file's close did; the data file's error comes first.
    std::exception_ptr linkError;
    try {
        link()->close();
    } catch (...) {
        linkError = std::current_exception();
    }
    if (journal_ && !journalClosed_) {
        try {
            journal_->close();
            journalClosed_ = true;
        } catch (const std::exception& e) {
            if (!linkError) throw;
            LOG4CXX_WARN(logger(), "Could not close journal " << journal_->getFile().string() << ": "
                                                               << platform::describe(e));
        }
    }
    if (linkError) std::rethrow_exception(linkError);
}

std::shared_ptr<Journal> JournalingRaf::getJournal() {
    IoLockGuard g(*this);
    return journal_;
}

}  // namespace io
