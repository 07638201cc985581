// Both cache stores opened over a crafted cache directory: page databases,
// header files and name-pick files as an earlier run (or a damaged disk) may
// have left them. Opening must succeed or fail with an error; once open,
// every key must read back or fail with an error, a new entry must be
// stored, and both stores must close.
//
// Input: records of one byte choosing the file (from a fixed list), two bytes
// of length and the file's bytes, until the input ends.

#include "FuzzSupport.h"
#include "durovoveziz/DurovoVezizContext.h"
#include "durovoveziz/DurovoVezizFileStore.h"
#include "durovoveziz/MetadataStore.h"
#include "durovoveziz/RafManagerImpl.h"
#include "net/EndToEndHeaders.h"
#include "platform/Exception.h"
#include "store/SimpleFileEntryFactory.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

const char* const FILES[] = {
    "metadata/metadata-index.dir", "metadata/metadata-index.pag", "metadata/metadata-meta.dir",
    "metadata/metadata-meta.pag",  "metadata/20261227/namepick.props.weak", "metadata/20261227/00/x-0-0.head",
    "cache/cache-index.dir",       "cache/cache-index.pag",       "cache/cache-meta.dir",
    "cache/cache-meta.pag",        "cache/20261227/namepick.props.weak",    "cache/20261227/00/x-0-0.dat",
};

const fs::path& scratch() {
    static const fs::path dir = fs::temp_directory_path() / ("cache-dir-fuzz-" + std::to_string(::getpid()));
    return dir;
}

template <typename S>
void readEveryKey(S& s) {
    for (const std::string& key : s.keySetClone()) {
        try {
            s.getEntry(key);
            s.get(key);
        } catch (const platform::Exception&) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fs::remove_all(scratch());
    size_t pos = 0;
    while (pos + 3 <= size) {
        const size_t which = data[pos] % (sizeof FILES / sizeof FILES[0]);
        const size_t length = std::min<size_t>((static_cast<size_t>(data[pos + 1]) << 8 | data[pos + 2]), size - pos - 3);
        const fs::path file = scratch() / FILES[which];
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(data + pos + 3), static_cast<std::streamsize>(length));
        pos += 3 + length;
    }
    auto context = std::make_shared<durovoveziz::DurovoVezizContext>();
    auto factory = std::make_shared<store::SimpleFileEntryFactory>();
    auto manager = std::make_shared<durovoveziz::RafManagerImpl>(4, factory);
    context->setFileEntryFactory(factory);
    context->setRafManager(manager);
    try {
        durovoveziz::MetadataStore metadata(scratch() / "metadata", "metadata", -1);
        readEveryKey(metadata);
        try {
            metadata.put("http://example.com/new", std::make_shared<net::EndToEndHeaders>(200, "OK", std::nullopt));
        } catch (const platform::Exception&) {
        }
        metadata.close();
    } catch (const platform::Exception&) {
    }
    try {
        durovoveziz::DurovoVezizFileStore files(scratch() / "cache", "cache", -1, *context);
        readEveryKey(files);
        files.close();
    } catch (const platform::Exception&) {
    }
    manager->shutdown();
    return 0;
}
