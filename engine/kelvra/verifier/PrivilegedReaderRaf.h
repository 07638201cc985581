#pragma once
// A committed-bytes file whose privileged readers may read bytes that are not
// committed yet. The file makes a key of its own (compared only by
// identity); a thread that carries this very key reads straight from the
// file below, every other reader waits for commits as with CommitRaf. The
// downloader hands the key to the content verifier, whose thread thereby
// checks bytes before they are verified and committed.
//
// API:
//   PrivilegedReaderRaf(raf, committed = none)  no committed bytes without a set
//   getKey()             this file's key; its text is
//                        "PrivilegedReaderRafKey[" + the file's text + "]"
//   isPrivileged()       whether the calling thread carries this file's key
//   seekAndRead          privileged: straight from the file below, no wait;
//                        otherwise CommitRaf's read (waits for commits)
//   seekAndReadFully     privileged: reads fully from the file below;
//                        otherwise CommitRaf's "Unsupported operation"
//   ReaderKeyScope(key)  makes the calling thread carry the key for the
//                        scope's life (the verifier thread opens one around
//                        its work); scopes nest, the innermost wins
//
// Privileged reads hold the chain's io lock like every read.

#include "io/CommitRaf.h"
#include "io/PrivilegedReaderCommittableRaf.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kelvra::verifier {

class PrivilegedReaderRaf : public io::CommitRaf, public io::PrivilegedReaderCommittableRaf {
public:
    // The key object: opaque to everyone else, it only has a text form.
    class Key {
    public:
        explicit Key(std::string text) : text_(std::move(text)) {}
        const std::string& toString() const { return text_; }

    private:
        std::string text_;
    };

    class ReaderKeyScope {
    public:
        explicit ReaderKeyScope(std::shared_ptr<const void> key);
        ~ReaderKeyScope();
        ReaderKeyScope(const ReaderKeyScope&) = delete;
        ReaderKeyScope& operator=(const ReaderKeyScope&) = delete;

    private:
        std::shared_ptr<const void> previous_;
    };

    explicit PrivilegedReaderRaf(std::shared_ptr<io::Raf> raf, std::shared_ptr<util::RangeSet> committed = nullptr);

    std::shared_ptr<const void> getKey() override { return key_; }
    // The key as its own type, for its text form.
    const std::shared_ptr<const Key>& getKeyObject() const { return keyObject_; }
    bool isPrivileged() const;
    // The key the calling thread carries, or none.
    static std::shared_ptr<const void> currentThreadKey();

    int32_t seekAndRead(int64_t pos, uint8_t* b, int32_t off, int32_t len) override;
    void seekAndReadFully(int64_t pos, uint8_t* b, int32_t off, int32_t len) override;

private:
    std::shared_ptr<const Key> keyObject_;
    std::shared_ptr<const void> key_;
};

}  // namespace kelvra::verifier
