/*
 * Works on files, folders and links through the ANSI Windows calls. The free functions that change
 * or list something return FileOk or a Windows error number, which is fetched before any closing
 * call can overwrite it, while the File methods answer with a bool. HeldFolder and File each own
 * one handle stored as an integer; opening through an object first drops the handle it held. Links
 * get their own treatment, so that work meant for a link does not reach its target.
 */
#include "platform/fileops.h"

#include <windows.h>

namespace plat {

namespace {

HANDLE H(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

} // namespace

std::string LocalPath(const std::string &path) { return path; }

// True for folders as well as files; false also when the attributes cannot be read for some other
// reason, such as denied access.
bool PathExists(const std::string &path) { return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

uint32_t CopyFileOver(const std::string &from, const std::string &to)
{
    // FALSE turns off the fail-if-exists option, so an existing target is overwritten.
    return ::CopyFileA(from.c_str(), to.c_str(), FALSE) ? FileOk : uint32_t(::GetLastError());
}

uint32_t RemoveFile(const std::string &path)
{
    return ::DeleteFileA(path.c_str()) ? FileOk : uint32_t(::GetLastError());
}

uint32_t RemoveFolder(const std::string &path)
{
    // Windows removes a folder only when it is empty, so the contents have to go first.
    return ::RemoveDirectoryA(path.c_str()) ? FileOk : uint32_t(::GetLastError());
}

uint32_t RemoveLink(const std::string &path)
{
    // DELETE access is what the disposition call below needs. Backup semantics allow a folder to
    // be opened at all, and the reparse flag opens a link itself instead of following it.
    HANDLE h = ::CreateFileA(path.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return uint32_t(::GetLastError());
    // Deleted through the handle, so that what goes is the link that was
    // opened. Where an open follows links (wine does), the handle is the
    // target's: refused rather than deleting the target.
    BY_HANDLE_FILE_INFORMATION info;
    // This only marks the link for deletion; it disappears when the last handle to it closes, so
    // CloseHandle below is part of the removal.
    FILE_DISPOSITION_INFO dispose = {TRUE};
    uint32_t err = FileOk;
    if (!::GetFileInformationByHandle(h, &info))
        err = uint32_t(::GetLastError());
    else if (!(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        err = ERROR_NOT_A_REPARSE_POINT;
    else if (!::SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose))
        err = uint32_t(::GetLastError());
    ::CloseHandle(h);
    return err;
}

// Opens the folder and keeps the handle until Release. A link is not an error here: the call still
// returns FileOk and m_link records it, so the caller has to look at that. After a failure nothing
// is held, since the former folder was released first.
uint32_t HeldFolder::Hold(const std::string &path)
{
    Release();
    // Listing access makes the sharing count: without delete sharing, no
    // rename or removal of the folder can open it until we let go.
    HANDLE h = ::CreateFileA(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return uint32_t(::GetLastError());
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(h, &info)) {
        // Taken before CloseHandle, which may change the last error.
        uint32_t err = uint32_t(::GetLastError());
        ::CloseHandle(h);
        return err;
    }
    // The path's own attributes too: where an open follows links (wine does),
    // only they tell a link.
    DWORD attributes = ::GetFileAttributesA(path.c_str());
    m_link = ((info.dwFileAttributes | (attributes == INVALID_FILE_ATTRIBUTES ? 0 : attributes)) &
              FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    m_handle = reinterpret_cast<intptr_t>(h);
    return FileOk;
}

void HeldFolder::Release()
{
    if (m_handle != -1)
        ::CloseHandle(H(m_handle));
    // Back to the empty state, so a second Release does nothing.
    m_handle = -1;
    m_link = false;
}

// Drops attributes such as read-only, which would make DeleteFileA fail. A link is left as it is
// and counts as success.
uint32_t SetNormalAttributes(const std::string &path)
{
    DWORD attributes = ::GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return uint32_t(::GetLastError());
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return FileOk;
    return ::SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL) ? FileOk : uint32_t(::GetLastError());
}

// Fills out with the entries directly inside the folder, without going deeper. When reading breaks
// off midway, the error is returned and out keeps the entries found so far.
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
    // FindNextFileA returns false both at the end and on failure; the error number tells the two
    // apart, and it must be read before FindClose.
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
    // On success the result is the length without the terminator, so it is below the buffer size.
    // Otherwise it is the size needed with the terminator: a result of 300 leads to a 300-byte
    // buffer and then a length of at most 299.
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
    // Share mode 0: the open fails while another handle with read, write or delete access exists,
    // and later opens of that kind fail until this one closes.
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
    // Other readers may have the file open at the same time, but writers may not.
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
    // An existing file is emptied, not refused.
    HANDLE h = OpenUnshared(path, GENERIC_WRITE, CREATE_ALWAYS);
    if (h != INVALID_HANDLE_VALUE)
        m_handle = reinterpret_cast<intptr_t>(h);
    return IsOpen();
}

// Success with got at 0 and a nonzero size means the end of the file; got may also be less than
// size near the end.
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
    // A short write counts as failure.
    return m_handle != kNone && ::WriteFile(H(m_handle), data, size, &n, nullptr) && n == size;
}

bool File::Close()
{
    if (m_handle == kNone)
        return true;
    HANDLE h = H(m_handle);
    // Cleared before closing, so the handle is not closed twice even when CloseHandle reports
    // failure.
    m_handle = kNone;
    return ::CloseHandle(h) != 0;
}

} // namespace plat
