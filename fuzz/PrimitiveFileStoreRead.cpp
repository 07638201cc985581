// Record files read by the file-per-key store come from disk, where anything
// may have written them: each read must give a record or fail with an I/O
// failure, and a record that reads must write back to the same bytes it was
// read from (when those were exactly one record).

#include "FuzzSupport.h"
#include "io/CustomInputStream.h"
#include "io/CustomOutputStream.h"
#include "platform/Exception.h"
#include "store/PrimitiveFileStore.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A record with texts, numbers and a counted list, like stored headers.
struct FuzzRecord : io::QuasiExternalizable {
    void writeExternal(io::CustomOutputStream& out) const override {
        out.writeUTF(name);
        out.writeLong(stamp);
        out.writeInt(static_cast<int32_t>(lines.size()));
        for (const auto& line : lines) out.writeUTF(line);
    }
    void readExternal(io::CustomInputStream& in) override {
        name = in.readUTF();
        stamp = in.readLong();
        const int32_t count = in.readInt();
        if (count < 0 || count > 10000) throw platform::IOException("bad count");
        for (int32_t i = 0; i < count; ++i) lines.push_back(in.readUTF());
    }
    std::string name;
    int64_t stamp = 0;
    std::vector<std::string> lines;
};

const io::QuasiExternalizableRegistry::Registrar<FuzzRecord> registrar("fuzz.FuzzRecord");

const fs::path& scratch() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("file-store-fuzz-" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        std::ofstream out(scratch() / "record", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    store::PrimitiveFileStore files(scratch(), "fuzz.FuzzRecord");
    store::PrimitiveStore<io::QuasiExternalizable>::Value value;
    try {
        value = files.get("record");
    } catch (const platform::IOException&) {
        return 0;
    }
    fuzzsupport::check(value != nullptr, "read gave no record");
    files.put("copy", value);
    const auto again = files.get("copy");
    auto* first = dynamic_cast<FuzzRecord*>(value.get());
    auto* second = dynamic_cast<FuzzRecord*>(again.get());
    fuzzsupport::check(first && second, "record of another type");
    fuzzsupport::check(first->name == second->name && first->stamp == second->stamp && first->lines == second->lines,
                       "record does not read back");
    return 0;
}
