// Files and folders: existence, copy, deletion, listing, short names, and a
// plain file handle.
//
// Every path may be written the Windows way ("C:\Old\UNWISE.EXE"); the posix
// backend maps it with LocalPath first. Results are Windows error numbers
// (0 = success) on both backends, as the tools print them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

enum : uint32_t {
    FileOk = 0,
    FileNotFound = 2,
    FilePathNotFound = 3,
    FileAccessDenied = 5,
    FileGeneralFailure = 31,
    FileSharingViolation = 32,
    FileExistsAlready = 80,
    FileDiskFull = 112,
    FileFolderNotEmpty = 145,
    FileBadExeFormat = 193,
    FileNameTooLong = 206,
};

// Windows: path unchanged. Elsewhere: a drive "X:" becomes the folder "x" in
// the folder named by NORVAINE_DRIVES (default /var/lib/norvaine/drives), and
// every '\' becomes '/'; "C:\Old\a.exe" -> "$NORVAINE_DRIVES/c/Old/a.exe".
// "." and ".." of a drive path are resolved by name and never climb above
// the drive's folder, as "C:\.." is "C:\" on Windows.
// A path without a drive letter keeps its place: "/opt/x" stays as it is.
std::string LocalPath(const std::string &path);

// True when a file or folder of that name exists.
bool PathExists(const std::string &path);

// Copies from over to, replacing an existing file.
uint32_t CopyFileOver(const std::string &from, const std::string &to);
uint32_t RemoveFile(const std::string &path);
// Removes an empty folder. Links go with RemoveLink.
uint32_t RemoveFolder(const std::string &path);
// Clears the read-only state (posix: gives the owner write access). Links are
// left alone, so their targets never change.
uint32_t SetNormalAttributes(const std::string &path);

// Removes a symbolic link or junction itself, whatever it leads to.
uint32_t RemoveLink(const std::string &path);

// A folder held while what it holds is removed. The path itself is opened,
// never what a link leads to. Windows: while held, nobody can rename or
// remove the folder, so it cannot be replaced by a link after it was looked
// at; elsewhere nothing can hold a folder. Let go by Release or the
// destructor.
class HeldFolder {
public:
    HeldFolder() = default;
    ~HeldFolder() { Release(); }
    HeldFolder(const HeldFolder &) = delete;
    HeldFolder &operator=(const HeldFolder &) = delete;

    // FileOk, or why not (FileNotFound or FilePathNotFound when it is missing).
    uint32_t Hold(const std::string &path);
    void Release();
    // The path is a symbolic link or junction (a reparse point on Windows).
    bool IsLink() const { return m_link; }

private:
    intptr_t m_handle = -1;
    bool m_link = false;
};

struct FolderEntry {
    std::string name;
    bool folder = false; // removed with RemoveFolder rather than RemoveFile
    bool link = false;   // a symbolic link or junction: never descended into
};

// The entries of a folder without "." and "..". An error after the first
// entries leaves those in out.
uint32_t ListFolder(const std::string &path, std::vector<FolderEntry> &out);

// Windows: the short (8.3) form of an existing path. Elsewhere, where names
// have no short form: the path as given when it exists. Empty on failure.
std::string ShortPathName(const std::string &path);

// A file opened for plain reading or writing; closed by its destructor.
// Windows opens it unshared.
class File {
public:
    File() = default;
    ~File();
    File(const File &) = delete;
    File &operator=(const File &) = delete;

    // An existing file, not a folder.
    bool OpenRead(const std::string &path);
    // The same, letting others read the file while it is open (Windows).
    bool OpenReadShared(const std::string &path);
    // Size of the open file in bytes.
    bool Size(uint64_t &out) const;
    // Created anew, or emptied when it exists.
    bool CreateAlways(const std::string &path);
    bool Read(void *data, uint32_t size, uint32_t &got);
    // Writes all size bytes.
    bool Write(const void *data, uint32_t size);
    // False when closing failed; the file is closed either way.
    bool Close();
    bool IsOpen() const { return m_handle != kNone; }

private:
    static constexpr intptr_t kNone = -1;
    intptr_t m_handle = kNone;
};

} // namespace plat
