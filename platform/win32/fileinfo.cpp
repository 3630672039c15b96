/*
 * Reads a file's size, modification time and version resource through the Windows API. When
 * GetFileVersion returns true, a version block was read; the two has flags tell which parts were
 * found in it.
 */
#include "platform/fileinfo.h"

#include <cstring>
#include <vector>
#include <windows.h>

namespace plat {

bool GetFileStatus(const std::string &path, FileStatus &out)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data))
        return false;
    out.size = int64_t((uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    uint64_t ticks = (uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    const uint64_t kEpoch = 116444736000000000ull; // 1970-01-01 in 100 ns ticks since 1601
    // 116444736010000000 ticks less kEpoch leave 10000000, which is second 1 of 1970.
    out.modified = int64_t((ticks - kEpoch) / 10000000ull);
    return true;
}

bool GetFileVersion(const std::string &path, FileVersion &out)
{
    out = FileVersion();
    DWORD ignored = 0;
    DWORD size = ::GetFileVersionInfoSizeA(path.c_str(), &ignored);
    if (size == 0)
        return false;
    std::vector<char> block(size);
    if (!::GetFileVersionInfoA(path.c_str(), 0, size, block.data()))
        return false;

    void *p = nullptr;
    UINT len = 0;
    // p points into block, so the wanted values are copied out before block is freed on return.
    if (::VerQueryValueA(block.data(), "\\", &p, &len) && p && len >= sizeof(VS_FIXEDFILEINFO)) {
        const VS_FIXEDFILEINFO *fixed = static_cast<const VS_FIXEDFILEINFO *>(p);
        out.hasFixed = true;
        out.fileVersionMS = fixed->dwFileVersionMS;
        out.fileVersionLS = fixed->dwFileVersionLS;
    }
    // No other string table is tried: a file whose strings are filed under another language leaves
    // hasProductVersion false.
    if (::VerQueryValueA(block.data(), "\\StringFileInfo\\040904B0\\ProductVersion", &p, &len) && p) {
        // len counts characters, maybe with the terminator; never read past it
        // or past the block.
        const char *text = static_cast<const char *>(p);
        size_t room = size_t(block.data() + block.size() - text);
        size_t n = len < room ? len : room;
        // For the text 1.2 with len 4, the zero is found at offset 3 and three characters are
        // copied.
        const void *zero = std::memchr(text, 0, n);
        out.productVersion.assign(text, zero ? size_t(static_cast<const char *>(zero) - text) : n);
        out.hasProductVersion = true;
    }
    return true;
}

} // namespace plat
