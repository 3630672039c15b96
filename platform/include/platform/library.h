// A shared library loaded at run time, the way J2534 applications load the
// pass-thru library they find in the registry (LoadLibrary / dlopen).
#pragma once
#include <string>

namespace plat {

// Unloaded by its destructor. Not copyable.
class SharedLibrary {
public:
    SharedLibrary() = default;
    ~SharedLibrary();
    SharedLibrary(const SharedLibrary &) = delete;
    SharedLibrary &operator=(const SharedLibrary &) = delete;

    // Loads the file at path (Windows: a full path makes the DLLs it needs
    // come from its own folder first; elsewhere the library's run path
    // decides). False with a readable reason in *error.
    bool Load(const std::string &path, std::string *error = nullptr);
    void Unload();
    bool IsLoaded() const { return m_handle != nullptr; }

    // Address of an exported symbol; null when the library has none of that
    // name or nothing is loaded.
    void *Symbol(const char *name) const;

private:
    void *m_handle = nullptr;
};

} // namespace plat
