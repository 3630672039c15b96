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

// A library's hold on itself. Windows runs a DLL's clean-up at FreeLibrary
// under the loader lock, where no thread of it can end: a library with
// threads running holds itself loaded until it has stopped them, so that an
// application that unloads it without closing first does not hang in its
// clean-up. Elsewhere unloading waits for nothing the threads need, and the
// hold is nothing. Hold and Release are called on the application's thread,
// which has the library loaded while it calls.
class OwnModuleHold {
public:
    // Takes the hold once; false when the system refused it.
    bool Hold();
    void Release();

private:
    void *m_handle = nullptr;
};

} // namespace plat
