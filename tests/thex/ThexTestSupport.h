/*
 * Hashes segments into leaves, folds the leaves pairwise up to one root, and gets a root for the
 * same bytes from the rhash command through a temporary file. leaves feeds levelAbove, which
 * nodesSpanning repeats until the nodes cover the wanted span and root until one node is left. hex
 * gives binary digests the lower-case form that rhashTth returns, so both can be compared as
 * strings. RecordingRaf keeps file content in memory and logs reads and writes under one mutex.
 */
#pragma once
// Reference roots for the tree tests: a direct level-by-level computation of
// the tree over the plain Tiger digest, and rhash's tree hash of the same bytes.

#include "thex/TigerMessageDigest.h"
#include "io/BlackHoleRaf.h"
#include "io/FilterRaf.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace thextest {

inline std::vector<uint8_t> tiger(std::span<const uint8_t> bytes) {
    thex::TigerMessageDigest t;
    t.update(bytes);
    return t.digest();
}

inline std::vector<uint8_t> leaf(std::span<const uint8_t> segment) {
    // The leading 0x00 marks a leaf as the 0x01 in parent marks an inner node. Without them a
    // 48-byte segment would hash like the parent of two 24-byte digests holding the same bytes.
    std::vector<uint8_t> in{0x00};
    in.insert(in.end(), segment.begin(), segment.end());
    return tiger(in);
}

inline std::vector<uint8_t> parent(const std::vector<uint8_t>& left, const std::vector<uint8_t>& right) {
    std::vector<uint8_t> in{0x01};
    in.insert(in.end(), left.begin(), left.end());
    in.insert(in.end(), right.begin(), right.end());
    return tiger(in);
}

// The nodes of one level above the given one: pairs combined, a lone last
// node carried up.
inline std::vector<std::vector<uint8_t>> levelAbove(const std::vector<std::vector<uint8_t>>& level) {
    std::vector<std::vector<uint8_t>> up;
    for (size_t i = 0; i < level.size(); i += 2) {
        // The lone node moves up unhashed, so five nodes become three, then two, then one.
        up.push_back(i + 1 < level.size() ? parent(level[i], level[i + 1]) : level[i]);
    }
    return up;
}

inline std::vector<std::vector<uint8_t>> leaves(std::span<const uint8_t> content, size_t segment = 1024) {
    std::vector<std::vector<uint8_t>> level;
    // The last segment may be short: 2500 bytes give leaves over 1024, 1024 and 452 bytes. A
    // segment of 0 would never advance the loop.
    for (size_t pos = 0; pos < content.size(); pos += segment) {
        level.push_back(leaf(content.subspan(pos, std::min(segment, content.size() - pos))));
    }
    // Empty content still has one leaf, the digest of the single 0x00 byte, so the level is never
    // empty.
    if (level.empty()) level.push_back(leaf({}));
    return level;
}

// The nodes spanning `span` bytes each (a multiple of the segment size).
inline std::vector<std::vector<uint8_t>> nodesSpanning(std::span<const uint8_t> content, size_t span,
                                                       size_t segment = 1024) {
    std::vector<std::vector<uint8_t>> level = leaves(content, segment);
    // One round per doubling: a span of 4096 over 1024-byte segments takes two rounds, and a span
    // equal to the segment returns the leaves. Once one node is left, further rounds keep it
    // unchanged.
    for (size_t s = segment; s < span; s *= 2) level = levelAbove(level);
    return level;
}

inline std::vector<uint8_t> root(std::span<const uint8_t> content, size_t segment = 1024) {
    std::vector<std::vector<uint8_t>> level = leaves(content, segment);
    while (level.size() > 1) level = levelAbove(level);
    // front() is valid because leaves returns at least one node.
    return level.front();
}

inline std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
    // The output of mt19937 is fixed by the standard, so a seed yields the same bytes in each run.
    std::mt19937 rng(seed);
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    return bytes;
}

inline std::string hex(std::span<const uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        // High nibble first and two digits for each byte, so 0x0a becomes "0a".
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

// rhash's tree hash of the bytes, in lower-case hex; the test fails when
// rhash is missing (scripts/setup installs it).
inline std::string rhashTth(const testsupport::TempDir& dir, std::span<const uint8_t> content) {
    const std::filesystem::path file = dir / "content.bin";
    {
        // The inner scope closes and flushes the stream before rhash opens the file. Truncating
        // matters when a test calls this again with the same directory and shorter content.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    const std::string command = "rhash --printf='%x{tth}' '" + file.string() + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string output;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
    const int status = pclose(pipe);
    // A missing command makes the shell exit with a nonzero status, so it ends here like a failed
    // run. ADD_FAILURE marks the test failed but lets it go on, and unlike FAIL it may be used in
    // a function that returns a value.
    if (status != 0) {
        ADD_FAILURE() << "rhash failed or is not installed (scripts/setup installs it)";
        return {};
    }
    return output;
}

// A file in memory that records every write it receives: the link under the
// aligning and digesting files in the tests.
class RecordingRaf : public io::FilterRaf {
public:
    // Used for both logs; in the read log the bytes are zeros and just their number counts.
    struct Write {
        int64_t pos;
        std::vector<uint8_t> bytes;
    };

    RecordingRaf() : io::FilterRaf(std::make_shared<io::BlackHoleRaf>("rw")) {}
    // The initial content does not appear in the write log.
    explicit RecordingRaf(std::vector<uint8_t> content) : RecordingRaf() { content_ = std::move(content); }

    void seekAndWrite(int64_t pos, const uint8_t* b, int32_t off, int32_t len) override {
        std::lock_guard<std::mutex> g(mutex_);
        writes_.push_back({pos, std::vector<uint8_t>(b + off, b + off + len)});
        // A write past the end grows the content and fills the gap with zeros: 4 bytes at position
        // 10 of an empty file make it 14 bytes long.
        if (content_.size() < static_cast<size_t>(pos + len)) content_.resize(pos + len);
        std::memcpy(content_.data() + pos, b + off, len);
    }
    int32_t seekAndRead(int64_t pos, uint8_t* b, int32_t off, int32_t len) override {
        std::lock_guard<std::mutex> g(mutex_);
        // Logged before the end check and with the requested length, so short reads and reads past
        // the end show up too.
        reads_.push_back({pos, std::vector<uint8_t>(len)});
        if (pos >= static_cast<int64_t>(content_.size())) return -1;
        // Cut at the end of the content: with 10 bytes held, asking for 4 at position 8 returns 2.
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(len, content_.size() - pos));
        std::memcpy(b + off, content_.data() + pos, n);
        return n;
    }
    void seekAndReadFully(int64_t pos, uint8_t* b, int32_t off, int32_t len) override {
        // Takes no lock here, because seekAndRead locks mutex_ and a std::mutex must not be locked
        // twice by one thread.
        if (seekAndRead(pos, b, off, len) != len) throw platform::EOFException("short read");
    }
    int64_t length() override {
        std::lock_guard<std::mutex> g(mutex_);
        return static_cast<int64_t>(content_.size());
    }

    std::vector<Write> writes() {
        std::lock_guard<std::mutex> g(mutex_);
        return writes_;
    }
    // Positions and lengths of the reads so far, then forgets them.
    std::vector<std::pair<int64_t, size_t>> takeReads() {
        // Copying and clearing under one lock, so a read logged by another thread in between is
        // not lost.
        std::lock_guard<std::mutex> g(mutex_);
        std::vector<std::pair<int64_t, size_t>> out;
        for (const auto& r : reads_) out.emplace_back(r.pos, r.bytes.size());
        reads_.clear();
        return out;
    }
    void clearWrites() {
        std::lock_guard<std::mutex> g(mutex_);
        writes_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<uint8_t> content_;
    std::vector<Write> writes_;
    std::vector<Write> reads_;
};

}  // namespace thextest
