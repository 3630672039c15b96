#include "platform/library.h"

#include <dlfcn.h>

namespace plat {

SharedLibrary::~SharedLibrary() { Unload(); }

bool SharedLibrary::Load(const std::string &path, std::string *error)
{
    Unload();
    // Local symbols: a pass-thru library must not resolve against another
    // one loaded in the same process.
    m_handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle && error) {
        const char *why = ::dlerror();
        *error = why ? why : "cannot load " + path;
    }
    return m_handle != nullptr;
}

void SharedLibrary::Unload()
{
    if (m_handle)
        ::dlclose(m_handle);
    m_handle = nullptr;
}

void *SharedLibrary::Symbol(const char *name) const { return m_handle ? ::dlsym(m_handle, name) : nullptr; }

bool OwnModuleHold::Hold() { return true; }

void OwnModuleHold::Release() {}

} // namespace plat
