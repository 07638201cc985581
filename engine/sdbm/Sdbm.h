#pragma once
// The hashed page database: a dictionary of byte-string keys and values in
// two files, <name>.dir (a bitmap of split pages) and <name>.pag (fixed-size
// pages, see Page). A key's page is found by walking the bitmap with the
// key's hash; a page without room for a new pair is split in two.
//
// Text keys and values are UTF-8 bytes as they stand in std::string, so ASCII
// keys give the same bytes and hash as anywhere else.
//
// One page and one directory block are cached; every change is written before
// the operation returns. Beside them the database keeps in memory, for every
// page, the hashes of its keys in pair order and where each key starts (192
// bytes a page of up to 28 pairs, six bytes a pair beyond), so that a lookup
// compares only the keys whose hash is the one it looks for, and a miss
// touches no page at all. They are taken when the open counts the pages and
// follow every page the database writes; like the cached page, they assume
// that nobody else writes the files while the database is open, and a lookup
// that finds them at odds with the page falls back to reading the page whole.
// Every operation holds the database's re-entrant lock. Enumerators refer to
// the database and must not outlive it.
//
// A database whose files were cut short or scribbled over either opens (cut
// pages read as zeros, which is a valid empty page) or fails with an error;
// nothing reads outside a page or the mask table.

#include "platform/Monitor.h"
#include "sdbm/Page.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace io {
class Raf;
}

namespace sdbm {

class Sdbm {
public:
    using Bytes = Page::Bytes;
    static constexpr int32_t SPLTMAX = 10;

    // Every page of the page file in order.
    class PageEnumerator {
    public:
        explicit PageEnumerator(Sdbm& db) : db_(&db) {}
        // False also when the file's length cannot be read.
        bool hasMoreElements();
        // platform::NoSuchElementException "PageEnumerator" when there is no
        // next page or it fails the validity test; one carrying the I/O
        // failure's message when it cannot be read.
        std::shared_ptr<Page> nextElement();

    private:
        friend class Sdbm;
        Sdbm* db_;
        int32_t blkptr_ = 0;
    };

    // Every key (or value) of the database, page by page in page-number order
    // and in pair order within a page.
    class Enumerator {
    public:
        Enumerator(Sdbm& db, bool keys);
        bool hasMoreElements();
        // platform::NoSuchElementException "Enumerator" at the end.
        std::string nextElement();

    private:
        void fetch();
        Sdbm* db_;
        bool keys_;
        PageEnumerator pages_;
        std::optional<Page::Enumerator> current_;
        std::optional<std::string> next_;
    };

    // Opens or, in mode "rw", creates directory/name.dir and .pag, and counts
    // the pairs. The file layer's platform::IOException when a file cannot be
    // opened (in mode "r" also when it is missing); platform::
    // NoSuchElementException "PageEnumerator" when a page fails the validity
    // test; platform::IllegalArgumentException for a mode other than "r" and
    // "rw" or sizes that cannot make a working database (a page must hold
    // one pair of pairMax bytes with its words, and its offsets 16 bits).
    Sdbm(const std::filesystem::path& directory, const std::string& name, const std::string& mode,
         int32_t dirBlockSize, int32_t pageBlockSize, int32_t pairMax);
    virtual ~Sdbm();
    Sdbm(const Sdbm&) = delete;
    Sdbm& operator=(const Sdbm&) = delete;

    // Rebuilds the database into a temporary one beside it and puts that in
    // its place. The old files stay until both new ones are in place and are
    // restored when anything fails; the database is then open on them again
    // and the failure is raised. Should putting the old directory file back
    // fail as well, the database stays closed (its operations fail) rather
    // than run on a new bitmap over old pages, and the error names the file
    // the old one was kept under. Mode "r": platform::IOException "This file
    // is opened Read only".
    void clean();
    void close();

    bool containsKey(const std::string& key);
    bool containsKeyBytes(std::span<const uint8_t> key);
    std::optional<std::string> get(const std::string& key);
    std::optional<Bytes> getBytes(std::span<const uint8_t> key);
    Enumerator keys();
    PageEnumerator pages();
    // The previous value, or none. SdbmException "Pair is too big for this
    // database key=..., value=..." when key and value exceed pairMax (nothing
    // changes); SdbmException "AIEEEE! Cannot insert after SPLTMAX attempts"
    // when ten splits made no room (the key keeps its previous pair). When a
    // write of the file fails, the cached page is dropped and the count kept
    // as it was, so the failed put does not show in later reads.
    std::optional<std::string> put(const std::string& key, const std::string& value);
    std::optional<Bytes> putBytes(std::span<const uint8_t> key, std::span<const uint8_t> value);
    // At most n distinct keys drawn at random, pages in proportion to the
    // hash space they cover.
    std::set<std::string> randomKeySetClone(int32_t n);
    std::optional<std::string> remove(const std::string& key);
    std::optional<Bytes> removeBytes(std::span<const uint8_t> key);
    int32_t size();

    // The size check of putBytes alone: the same SdbmException for a pair it
    // would refuse, the argument error for an empty key.
    void checkPair(std::span<const uint8_t> key, std::span<const uint8_t> value) const;

    int32_t getDirBlockSize() const { return dirBlockSize_; }
    int32_t getPageBlockSize() const { return pageBlockSize_; }
    int32_t getPairMax() const { return pairMax_; }
    const std::filesystem::path& getDirFile() const { return dirFile_; }
    const std::filesystem::path& getPagFile() const { return pagFile_; }
    std::string toString() const;

protected:
    // Moves a file over another, durably; the one file operation of clean
    // that replaces the database's files.
    virtual void renameFile(const std::filesystem::path& from, const std::filesystem::path& to);

private:
    void open();
    void closeFiles();
    void checkKey(std::span<const uint8_t> key) const;
    // The page of a hash; sets curbit and hmask; leaves the cached page.
    std::shared_ptr<Page> getPage(int32_t hash);
    // The walk of getPage alone: the page number of a hash.
    int32_t pageNumber(int32_t hash);
    // Finds a key for get, getBytes and containsKeyBytes: in the cached page, or
    // in place in the mapped page file, or in a page read from the file.
    // The value found lies in the page, read-only, until the next operation.
    std::optional<std::span<const uint8_t>> lookup(std::span<const uint8_t> key);
    // Maps the page file as it is now, for lookups; nothing when that fails.
    void mapPages();
    // Maps the directory file as it is now, for the walk.
    void mapDir();
    // Both views.
    void unmapPages();
    std::shared_ptr<Page> readPage(int32_t bno);
    void writePage(const Page& page);
    bool getdbit(int64_t bit);
    // The key hashes of a page as the file holds it (see above), with where
    // each key starts, in three cache lines for a page of up to INLINE
    // pairs: a miss pays one memory fetch for them, and a hit fetches the
    // key and its value together with the page's offset words that check it.
    struct alignas(64) PageHashes {
        static constexpr size_t INLINE = 28;
        // The hashes of a valid page and the page's own bytes.
        void assign(std::span<const uint32_t> hashes, const uint8_t* page);
        std::span<const uint32_t> hashes() const { return {more ? more->hashes.get() : hashes_, count}; }
        std::span<const uint16_t> keyStarts() const { return {more ? more->starts.get() : starts_, count}; }
        uint32_t count = 0;
        bool known = false;
        uint16_t starts_[INLINE];
        uint32_t hashes_[INLINE];
        struct Spill {
            std::unique_ptr<uint32_t[]> hashes;
            std::unique_ptr<uint16_t[]> starts;
        };
        std::unique_ptr<Spill> more;
    };
    PageHashes& pageHashes(int32_t bno);
    void setdbit(int64_t bit);
    void readDirBlock(int64_t block);
    void makeRoom(int32_t need, int32_t hash);
    void dropAfterFailure(int64_t countBefore);
    std::mt19937& random();
    // False when the old files could not be put back (see clean).
    bool replaceFiles(const std::filesystem::path& tmpDir, const std::filesystem::path& tmpPag,
                      std::exception_ptr& failure);

    // Reads until length bytes arrived or the file ended.
    static void readLots(io::Raf& file, int64_t pos, uint8_t* buffer, int32_t length);

    mutable platform::Monitor lock_;
    const int32_t dirBlockSize_;
    const int32_t pageBlockSize_;
    const int32_t pairMax_;
    const std::string mode_;
    std::filesystem::path dirFile_;
    std::filesystem::path pagFile_;
    std::shared_ptr<io::Raf> dirRaf_;
    std::shared_ptr<io::Raf> pagRaf_;
    // Bits of the bitmap the database knows; later ones count as clear.
    int64_t maxbno_ = 0;
    // Where the last walk stopped, and its page-number mask (2^depth - 1).
    int64_t curbit_ = 0;
    int64_t hmask_ = 0;
    std::shared_ptr<Page> page_;
    int64_t dirbno_ = -1;
    // The file position of dirbuf_'s first byte, when dirbno_ >= 0.
    int64_t dirFirstByte_ = 0;
    std::vector<uint8_t> dirbuf_;
    // Wider than the count it reports, so that no file can make it overflow.
    int64_t elementCount_ = 0;
    std::optional<std::mt19937> rand_;
    // By page number, in chunks made when a page of theirs is first met, so
    // that a deep page number costs one chunk, not an array up to it.
    static constexpr int32_t HASH_CHUNK = 4096;
    std::vector<std::unique_ptr<PageHashes[]>> hashIndex_;
    // A read-only view of the page file for lookups (writes go through
    // pagRaf_ and show in it, the file's pages being shared), mapLength_
    // bytes long; none when mapping failed.
    int mapFd_ = -1;
    const uint8_t* map_ = nullptr;
    size_t mapLength_ = 0;
    // The same for the directory file, so that a walk through a bitmap of
    // several blocks reads none of them (writes go through dirRaf_ and
    // dirbuf_).
    int dirMapFd_ = -1;
    const uint8_t* dirMap_ = nullptr;
    size_t dirMapLength_ = 0;
};

}  // namespace sdbm
