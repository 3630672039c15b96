// File status and the version resource of a file.
#pragma once
#include <cstdint>
#include <string>

namespace plat {

struct FileStatus {
    int64_t size = 0;
    int64_t modified = 0; // seconds since 1970-01-01 UTC
};

bool GetFileStatus(const std::string &path, FileStatus &out);

// What a file's version resource says (Windows only; elsewhere files have none).
struct FileVersion {
    bool hasFixed = false;
    uint32_t fileVersionMS = 0; // major << 16 | minor
    uint32_t fileVersionLS = 0; // build << 16 | revision
    bool hasProductVersion = false;
    std::string productVersion; // \StringFileInfo\040904B0\ProductVersion
};

// False when the file has no version resource.
bool GetFileVersion(const std::string &path, FileVersion &out);

} // namespace plat
