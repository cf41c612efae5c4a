// A system library opened the first time it is called, not when the program starts. The secret
// store, the font list, the update client and Unicode case mapping bring a library or a chain of
// them each (GLib, GIO, libgcrypt, FreeType, libcurl with GnuTLS and Kerberos, ICU, ...): linked,
// every start of the headless runner and of each test binary would map, relocate and initialise them.
#pragma once
#include <dlfcn.h>

#include <string>

namespace quillora {

class OnDemandLibrary {
public:
    // Opened here; `error()` says why when it could not be. Never closed: what it registered
    // (GLib's types, fontconfig's state) lives as long as the process.
    explicit OnDemandLibrary(const char* soname) : handle_(dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {
        if (!handle_) error_ = loader_error(soname);
    }

    // The function of the library or of a library it needs; null (and `error()`) when missing.
    template <class Function>
    Function bound(const char* name) {
        if (!handle_) return nullptr;
        auto function = reinterpret_cast<Function>(dlsym(handle_, name));
        if (!function && error_.empty()) error_ = loader_error(name);
        return function;
    }

    bool ok() const { return handle_ && error_.empty(); }
    const std::string& error() const { return error_; }

private:
    static std::string loader_error(const char* what) {
        const char* why = dlerror();
        return why ? why : std::string(what) + " could not be loaded";
    }

    void* handle_;
    std::string error_;
};

}  // namespace quillora

// In a struct whose member `library` comes first: `member` holds the library's `function`, looked up
// by its own name. The name is expanded first, so a function a header renames (ICU's versioned
// names) is found under the name it has in the library.
#define QUILLORA_ON_DEMAND_NAME(function) #function
#define QUILLORA_ON_DEMAND(member, function) \
    decltype(&function) member = library.bound<decltype(&function)>(QUILLORA_ON_DEMAND_NAME(function))
