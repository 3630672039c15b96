/*
 * Loads DLLs, finds their symbols and can pin the module this code lives in. SharedLibrary owns
 * one module reference, dropped by Unload, by the next Load or by the destructor; pointers from
 * Symbol must not be used after that. OwnModuleHold uses the same reference counting to keep its
 * own module loaded while it is held.
 */
#include "platform/library.h"

#include <windows.h>

namespace plat {

namespace {

// Gives "error 126: " and the system's message, or just "error 126" when there is none. The
// message buffer is allocated by Windows and must go back through LocalFree; its trailing line
// break is trimmed.
std::string SystemErrorText(DWORD code)
{
    char *text = nullptr;
    DWORD n = ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, code, 0, reinterpret_cast<char *>(&text), 0, nullptr);
    std::string result = n && text ? std::string(text, n) : std::string();
    if (text)
        ::LocalFree(text);
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == ' '))
        result.pop_back();
    return "error " + std::to_string(code) + (result.empty() ? std::string() : ": " + result);
}

// True for C:\x and \\server\x, but not for C:x or \x, which still depend on the current folder or
// drive.
bool IsAbsolute(const std::string &path)
{
    return (path.size() > 2 && path[1] == ':' && (path[2] == '\\' || path[2] == '/')) ||
           (path.size() > 1 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/'));
}

} // namespace

SharedLibrary::~SharedLibrary() { Unload(); }

bool SharedLibrary::Load(const std::string &path, std::string *error)
{
    Unload();
    // With a full path, the DLLs it needs come from its own folder first.
    DWORD flags = IsAbsolute(path) ? LOAD_WITH_ALTERED_SEARCH_PATH : 0;
    HMODULE module = ::LoadLibraryExA(path.c_str(), nullptr, flags);
    if (!module && error)
        *error = path + ": " + SystemErrorText(::GetLastError());
    m_handle = reinterpret_cast<void *>(module);
    return module != nullptr;
}

void SharedLibrary::Unload()
{
    if (m_handle)
        ::FreeLibrary(reinterpret_cast<HMODULE>(m_handle));
    m_handle = nullptr;
}

void *SharedLibrary::Symbol(const char *name) const
{
    // GetProcAddress would take a null module differently, so an unloaded library answers null
    // here.
    if (!m_handle)
        return nullptr;
    return reinterpret_cast<void *>(::GetProcAddress(reinterpret_cast<HMODULE>(m_handle), name));
}

bool OwnModuleHold::Hold()
{
    // One object takes at most one reference, which matches the single FreeLibrary in Release.
    if (m_handle)
        return true;
    HMODULE module = nullptr;
    // The module this code is in, with its reference count raised.
    if (!::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                              reinterpret_cast<const char *>(&SystemErrorText), &module))
        return false;
    m_handle = reinterpret_cast<void *>(module);
    return true;
}

void OwnModuleHold::Release()
{
    if (m_handle)
        ::FreeLibrary(reinterpret_cast<HMODULE>(m_handle));
    m_handle = nullptr;
}

} // namespace plat
