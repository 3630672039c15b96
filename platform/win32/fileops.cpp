#include "platform/fileops.h"

#include <windows.h>

namespace plat {

namespace {

HANDLE H(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

} // namespace

std::string LocalPath(const std::string &path) { return path; }

bool PathExists(const std::string &path) { return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

uint32_t CopyFileOver(const std::string &from, const std::string &to)
{
    return ::CopyFileA(from.c_str(), to.c_str(), FALSE) ? FileOk : uint32_t(::GetLastError());
}

uint32_t RemoveFile(const std::string &path)
{
    return ::DeleteFileA(path.c_str()) ? FileOk : uint32_t(::GetLastError());
}

uint32_t RemoveFolder(const std::string &path)
{
    return ::RemoveDirectoryA(path.c_str()) ? FileOk : uint32_t(::GetLastError());
}

uint32_t SetNormalAttributes(const std::string &path)
{
    DWORD attributes = ::GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return uint32_t(::GetLastError());
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return FileOk;
    return ::SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL) ? FileOk : uint32_t(::GetLastError());
}

uint32_t ListFolder(const std::string &path, std::vector<FolderEntry> &out)
{
    out.clear();
    WIN32_FIND_DATAA data;
    HANDLE find = ::FindFirstFileA((path + "\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return uint32_t(::GetLastError());
    uint32_t err = FileOk;
    do {
        std::string name = data.cFileName;
        if (name == "." || name == "..")
            continue;
        FolderEntry e;
        e.name = name;
        e.folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        e.link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        out.push_back(e);
    } while (::FindNextFileA(find, &data));
    DWORD last = ::GetLastError();
    if (last != ERROR_NO_MORE_FILES)
        err = uint32_t(last);
    ::FindClose(find);
    return err;
}

std::string ShortPathName(const std::string &path)
{
    char small[MAX_PATH];
    DWORD n = ::GetShortPathNameA(path.c_str(), small, sizeof small);
    if (n == 0)
        return std::string();
    if (n < sizeof small)
        return std::string(small, n);
    std::string big(n, '\0');
    DWORD m = ::GetShortPathNameA(path.c_str(), &big[0], n);
    if (m == 0 || m >= n)
        return std::string();
    big.resize(m);
    return big;
}

File::~File() { Close(); }

namespace {

// An unshared handle, or INVALID_HANDLE_VALUE.
HANDLE OpenUnshared(const std::string &path, DWORD access, DWORD disposition)
{
    return ::CreateFileA(path.c_str(), access, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

} // namespace

bool File::OpenRead(const std::string &path)
{
    Close();
    HANDLE h = OpenUnshared(path, GENERIC_READ, OPEN_EXISTING); // fails for a folder
    if (h != INVALID_HANDLE_VALUE)
        m_handle = reinterpret_cast<intptr_t>(h);
    return IsOpen();
}

bool File::OpenReadShared(const std::string &path)
{
    Close();
    HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE)
        m_handle = reinterpret_cast<intptr_t>(h);
    return IsOpen();
}

bool File::Size(uint64_t &out) const
{
    LARGE_INTEGER n;
    if (m_handle == kNone || !::GetFileSizeEx(reinterpret_cast<HANDLE>(m_handle), &n))
        return false;
    out = uint64_t(n.QuadPart);
    return true;
}

bool File::CreateAlways(const std::string &path)
{
    Close();
    HANDLE h = OpenUnshared(path, GENERIC_WRITE, CREATE_ALWAYS);
    if (h != INVALID_HANDLE_VALUE)
        m_handle = reinterpret_cast<intptr_t>(h);
    return IsOpen();
}

bool File::Read(void *data, uint32_t size, uint32_t &got)
{
    got = 0;
    DWORD n = 0;
    if (m_handle == kNone || !::ReadFile(H(m_handle), data, size, &n, nullptr))
        return false;
    got = n;
    return true;
}

bool File::Write(const void *data, uint32_t size)
{
    DWORD n = 0;
    return m_handle != kNone && ::WriteFile(H(m_handle), data, size, &n, nullptr) && n == size;
}

bool File::Close()
{
    if (m_handle == kNone)
        return true;
    HANDLE h = H(m_handle);
    m_handle = kNone;
    return ::CloseHandle(h) != 0;
}

} // namespace plat
