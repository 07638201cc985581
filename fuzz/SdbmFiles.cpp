// A page database over a crafted .dir/.pag pair: it must open or fail with an
// error, and once open every read, enumeration, sample, write and compaction
// must stay inside its buffers and keep what it was told to keep.
//
// Input: one byte choosing the geometry (the system's 8 KiB pages, or small
// pages so that short inputs reach many of them), two bytes giving the
// length of the .dir part (at most 256 bytes, which bounds the walk's depth
// and so the file offsets a write can reach), the .dir bytes, the .pag bytes.

#include "FuzzSupport.h"
#include "platform/Exception.h"
#include "sdbm/Sdbm.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

const fs::path& scratch() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("sdbm-fuzz-" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

void writeFile(const fs::path& file, const uint8_t* data, size_t size) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const bool small = (data[0] & 1) != 0;
    const size_t dirLength = std::min<size_t>((static_cast<size_t>(data[1]) << 8 | data[2]) % 257, size - 3);
    const uint8_t* dir = data + 3;
    const uint8_t* pag = dir + dirLength;
    const size_t pagLength = size - 3 - dirLength;

    for (const auto& entry : fs::directory_iterator(scratch())) fs::remove(entry.path());
    writeFile(scratch() / "db.dir", dir, dirLength);
    writeFile(scratch() / "db.pag", pag, pagLength);

    const int32_t d = small ? 16 : 16384;
    const int32_t p = small ? 256 : 8192;
    const int32_t m = small ? 200 : 8008;
    try {
        sdbm::Sdbm db(scratch(), "db", "rw", d, p, m);
        int32_t counted = 0;
        for (auto keys = db.keys(); keys.hasMoreElements();) {
            const std::string key = keys.nextElement();
            ++counted;
            if (!key.empty()) db.get(key);
        }
        fuzzsupport::check(counted == db.size(), "key count differs from size");
        db.randomKeySetClone(3);
        const std::string key = "fuzz-key";
        const std::string value(small ? 150 : 5000, 'v');
        try {
            db.put(key, value);
            // A scribbled bitmap can hold set bits below a clear one; a split
            // there sends later walks past the page that took the pair, so the
            // read-back holds for bitmaps the database wrote itself.
            if (dirLength == 0) fuzzsupport::check(db.get(key) == value, "put value not read back");
            else db.get(key);
        } catch (const platform::IOException&) {
            // A database scribbled into a corner (a walk too deep) may refuse.
        }
        db.remove("fuzz-key");
        fuzzsupport::check(!db.containsKey("fuzz-key"), "removed key still there");
        const int32_t before = db.size();
        db.clean();
        fuzzsupport::check(db.size() <= before, "clean added pairs");
        db.close();
    } catch (const platform::Throwable&) {
    }
    return 0;
}
