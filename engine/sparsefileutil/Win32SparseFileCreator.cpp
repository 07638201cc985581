/*
 * Binds three functions of a native library at run time and passes calls on to them. The first
 * call of an operation deploys and loads the library through library(), and the resulting table of
 * function pointers is kept for the rest of the process. Each operation takes its pointer from
 * that table through require(), which throws when it is null, and only then looks at the path, so
 * an unavailable function is reported ahead of an unusable path.
 */
#include "sparsefileutil/Win32SparseFileCreator.h"

#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/Resources.h"
#include "util/NativeDeployer.h"

#include <cerrno>
#include <dlfcn.h>

namespace sparsefileutil {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr log =
        platform::Logging::getLogger("com.ravazivadazizod.sparsefileutil.Win32SparseFileCreator");
    return log;
}

// The library's exports: a narrow path in, the result directly out.
using SetSparseFlagFn = int32_t (*)(const char*);
using QueryFn = unsigned char (*)(const char*);

// A null pointer marks a function that cannot be called: nothing was deployed, the load failed, or
// the library lacks that export.
struct Library {
    SetSparseFlagFn setSparseFlag = nullptr;
    QueryFn querySparseFlag = nullptr;
    QueryFn sparseFlagSupported = nullptr;
};

template <typename Fn>
Fn resolve(void* handle, const char* name) {
    // dlsym gives null for a name it cannot find, so one missing export disables its own operation
    // and leaves the others usable.
    return reinterpret_cast<Fn>(::dlsym(handle, name));
}

Library loadLibrary() {
    Library library;
    auto deployed = util::NativeDeployer::deployLibrary(platform::Resources::getEngineResources(),
                                                        Win32SparseFileCreator::LIBRARY_NAME);
    LOG4CXX_DEBUG(logger(), "Sparse file load path: " << (deployed ? deployed->getPath().string() : "null"));
    if (!deployed) {
        LOG4CXX_ERROR(logger(), "Unable to find native library for '" << Win32SparseFileCreator::LIBRARY_NAME << "'");
        return library;
    }
    // A link error stops here, so that library() still receives a table of nulls to keep. If it
    // escaped, the static would stay uninitialised and the next call would load again.
    try {
        void* handle = deployed->load();
        library.setSparseFlag = resolve<SetSparseFlagFn>(handle, "setSparseFlag");
        library.querySparseFlag = resolve<QueryFn>(handle, "querySparseFlag");
        library.sparseFlagSupported = resolve<QueryFn>(handle, "sparseFlagSupported");
    } catch (const platform::UnsatisfiedLinkError& e) {
        LOG4CXX_ERROR(logger(), "loading " << deployed->getPath().string() << " " << platform::describe(e));
    }
    return library;
}

const Library& library() {
    // Once per process, at first use; thread-safe by the rules of statics.
    static const Library loaded = loadLibrary();
    return loaded;
}

template <typename Fn>
Fn require(Fn fn, const char* name) {
    if (fn == nullptr)
        throw platform::UnsatisfiedLinkError(std::string("Native function not available: ") +
                                             Win32SparseFileCreator::LIBRARY_NAME + "." + name);
    return fn;
}

// The library takes C strings: a path with a NUL inside would name another
// file, so it is refused as an invalid name.
bool nameable(const std::string& path) { return path.find('\0') == std::string::npos; }

}  // namespace

int32_t Win32SparseFileCreator::setSparseFlag(const std::string& path) {
    auto fn = require(library().setSparseFlag, "setSparseFlag");
    // EINVAL is not 0, so a caller testing for 0 sees a refused path as a failed mark.
    return nameable(path) ? fn(path.c_str()) : EINVAL;
}

bool Win32SparseFileCreator::querySparseFlag(const std::string& path) {
    auto fn = require(library().querySparseFlag, "querySparseFlag");
    return nameable(path) && fn(path.c_str()) != 0;
}

bool Win32SparseFileCreator::sparseFlagSupported(const std::string& path) {
    auto fn = require(library().sparseFlagSupported, "sparseFlagSupported");
    return nameable(path) && fn(path.c_str()) != 0;
}

}  // namespace sparsefileutil
