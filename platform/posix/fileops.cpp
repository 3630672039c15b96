// Files and folders on posix. Paths written the Windows way are mapped onto a
// folder per drive letter, so that a tool's "C:\..." never reaches the real
// root of this machine unless NORVAINE_DRIVES says so.
#include "platform/fileops.h"
#include "winerror.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {

namespace {

const char kDefaultDrives[] = "/var/lib/norvaine/drives";

// The error of the last call on local, with ENOENT told apart as Windows
// does: the file is missing (2) or already its folder is (3).
uint32_t LastError(const std::string &local)
{
    int err = errno;
    if (err != ENOENT)
        return WindowsError(err);
    size_t slash = local.find_last_of('/');
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : local.substr(0, slash);
    struct stat st;
    return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? FileNotFound : FilePathNotFound;
}

bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// write() until everything is out, across interruptions and partial writes.
bool WriteAll(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

} // namespace

uint32_t WindowsError(int err)
{
    switch (err) {
    case 0:
        return FileOk;
    case ENOENT:
        return FileNotFound;
    case ENOTDIR:
        return FilePathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
        return FileAccessDenied;
    case EBUSY:
    case ETXTBSY:
        return FileSharingViolation;
    case EEXIST:
        return FileExistsAlready;
    case ENOSPC:
        return FileDiskFull;
    case ENOTEMPTY:
        return FileFolderNotEmpty;
    case ENAMETOOLONG:
        return FileNameTooLong;
    case ENOEXEC:
        return FileBadExeFormat;
    default:
        return FileGeneralFailure;
    }
}

std::string LocalPath(const std::string &path)
{
    if (path.size() < 2 || !IsDriveLetter(path[0]) || path[1] != ':') {
        std::string out = path;
        for (char &c : out)
            if (c == '\\')
                c = '/';
        return out;
    }
    const char *env = std::getenv("NORVAINE_DRIVES");
    std::string out = (env && *env) ? env : kDefaultDrives;
    if (out.empty() || out.back() != '/')
        out += '/';
    out += char(path[0] | 0x20); // the folder of a drive is its lower-case letter
    // Resolved by name, as Windows does: ".." stops at the drive's root
    // ("C:\.." is "C:\"), so no drive path leads out of its folder. "C:x" is
    // taken from the drive's root.
    std::vector<std::string> parts;
    for (size_t start = 2; start < path.size();) {
        size_t end = path.find_first_of("\\/", start);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    for (const std::string &part : parts)
        out += '/' + part;
    if (path.size() > 2 && (path.back() == '\\' || path.back() == '/'))
        out += '/';
    return out;
}

bool PathExists(const std::string &path)
{
    struct stat st;
    return ::stat(LocalPath(path).c_str(), &st) == 0;
}

uint32_t CopyFileOver(const std::string &from, const std::string &to)
{
    const std::string source = LocalPath(from), target = LocalPath(to);
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return LastError(source);
    struct stat st, dest;
    uint32_t err = ::fstat(in, &st) != 0 ? LastError(source) : S_ISDIR(st.st_mode) ? FileAccessDenied : FileOk;
    // A file copied over itself would be emptied; Windows refuses it as in use.
    if (err == FileOk && ::stat(target.c_str(), &dest) == 0 && dest.st_dev == st.st_dev && dest.st_ino == st.st_ino)
        err = FileSharingViolation;
    if (err != FileOk) {
        ::close(in);
        return err;
    }
    // Programs are copied as programs: the mode goes along, as the attributes do on Windows.
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        err = LastError(target);
        ::close(in);
        return err;
    }
    if (::fchmod(out, st.st_mode & 07777) != 0)
        err = LastError(target);
    char buf[65536];
    while (err == FileOk) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n < 0)
                err = LastError(source);
            break;
        }
        if (!WriteAll(out, buf, size_t(n)))
            err = LastError(target);
    }
    ::close(in);
    if (::close(out) != 0 && err == FileOk)
        err = LastError(target);
    return err;
}

uint32_t RemoveFile(const std::string &path)
{
    std::string local = LocalPath(path);
    struct stat st;
    if (::lstat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return FileAccessDenied; // as DeleteFile answers for a folder
    return ::unlink(local.c_str()) == 0 ? FileOk : LastError(local);
}

uint32_t RemoveFolder(const std::string &path)
{
    std::string local = LocalPath(path);
    struct stat st;
    if (::lstat(local.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return ::unlink(local.c_str()) == 0 ? FileOk : LastError(local);
    return ::rmdir(local.c_str()) == 0 ? FileOk : LastError(local);
}

uint32_t RemoveLink(const std::string &path)
{
    std::string local = LocalPath(path);
    return ::unlink(local.c_str()) == 0 ? FileOk : LastError(local);
}

uint32_t HeldFolder::Hold(const std::string &path)
{
    Release();
    std::string local = LocalPath(path);
    struct stat st;
    if (::lstat(local.c_str(), &st) != 0)
        return LastError(local);
    m_link = S_ISLNK(st.st_mode);
    m_handle = 0; // nothing to hold here: only the check
    return FileOk;
}

void HeldFolder::Release()
{
    m_handle = -1;
    m_link = false;
}

uint32_t SetNormalAttributes(const std::string &path)
{
    std::string local = LocalPath(path);
    struct stat st;
    if (::lstat(local.c_str(), &st) != 0)
        return LastError(local);
    if (S_ISLNK(st.st_mode))
        return FileOk;
    if (st.st_mode & S_IWUSR)
        return FileOk;
    return ::chmod(local.c_str(), (st.st_mode & 07777) | S_IWUSR) == 0 ? FileOk : LastError(local);
}

uint32_t ListFolder(const std::string &path, std::vector<FolderEntry> &out)
{
    out.clear();
    std::string local = LocalPath(path);
    DIR *dir = ::opendir(local.c_str());
    if (!dir)
        return errno == ENOENT ? FilePathNotFound : LastError(local); // as a pattern in a missing folder
    uint32_t err = FileOk;
    for (;;) {
        errno = 0;
        struct dirent *d = ::readdir(dir);
        if (!d) {
            err = LastError(local);
            break;
        }
        std::string name = d->d_name;
        if (name == "." || name == "..")
            continue;
        FolderEntry e;
        e.name = name;
        struct stat st;
        if (::lstat((local + '/' + name).c_str(), &st) == 0) {
            e.link = S_ISLNK(st.st_mode);
            e.folder = S_ISDIR(st.st_mode);
        }
        out.push_back(e);
    }
    ::closedir(dir);
    return err;
}

std::string ShortPathName(const std::string &path) { return PathExists(path) ? path : std::string(); }

File::~File() { Close(); }

bool File::OpenRead(const std::string &path)
{
    Close();
    int fd = ::open(LocalPath(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return false;
    }
    m_handle = fd;
    return true;
}

// Files are never locked against readers here.
bool File::OpenReadShared(const std::string &path) { return OpenRead(path); }

bool File::Size(uint64_t &out) const
{
    struct stat st;
    if (m_handle == kNone || ::fstat(int(m_handle), &st) != 0)
        return false;
    out = uint64_t(st.st_size);
    return true;
}

bool File::CreateAlways(const std::string &path)
{
    Close();
    int fd = ::open(LocalPath(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    m_handle = fd;
    return true;
}

bool File::Read(void *data, uint32_t size, uint32_t &got)
{
    got = 0;
    if (m_handle == kNone)
        return false;
    ssize_t n;
    do
        n = ::read(int(m_handle), data, size);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return false;
    got = uint32_t(n);
    return true;
}

bool File::Write(const void *data, uint32_t size)
{
    return m_handle != kNone && WriteAll(int(m_handle), static_cast<const char *>(data), size);
}

bool File::Close()
{
    if (m_handle == kNone)
        return true;
    int fd = int(m_handle);
    m_handle = kNone;
    return ::close(fd) == 0;
}

} // namespace plat
