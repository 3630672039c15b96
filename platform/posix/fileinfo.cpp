/*
 * Answers size and modification time through stat(), which follows links, and reports every file
 * as having no version information.
 */
#include "platform/fileinfo.h"

#include <sys/stat.h>

namespace plat {

bool GetFileStatus(const std::string &path, FileStatus &out)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return false;
    out.size = int64_t(st.st_size);
    out.modified = int64_t(st.st_mtime);
    return true;
}

bool GetFileVersion(const std::string &, FileVersion &out)
{
    out = FileVersion();
    return false;
}

} // namespace plat
