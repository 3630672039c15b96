// Registry kept in a REGEDIT4 text file. Every call reads the file afresh, so
// several processes (the configuration tool, applications loading the
// library) see each other's changes; writers serialise on a lock file and
// replace the file by rename, so readers never see half a file.
#include "platform/registry.h"

#include "regfile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace plat {

namespace {

const char kDefaultRegistry[] = "/etc/norvaine/registry.reg";
const char kLocalMachine[] = "HKEY_LOCAL_MACHINE";
const size_t kMaxKeyName = 255;

using regfile::Node;
using Path = std::vector<std::string>;

std::string RegistryFile()
{
    // Read again at each call that starts at the machine root. Keys already open keep the file
    // they were opened with, in Impl::file.
    const char *env = std::getenv("NORVAINE_REGISTRY");
    return (env && *env) ? std::string(env) : std::string(kDefaultRegistry);
}

// A purely textual cut: "/etc/norvaine/registry.reg" gives "/etc/norvaine", "/registry.reg" gives
// "/", and a bare "registry.reg" gives ".". MakeDirs and Writable climb by repeated calls and rely
// on ending at "/" or ".".
std::string DirName(const std::string &file)
{
    size_t slash = file.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : file.substr(0, slash);
}

bool ValidKeyName(const std::string &name)
{
    // A line break inside a name would split the key's line in the text file. The length limit
    // counts bytes, not characters.
    return !name.empty() && name.size() <= kMaxKeyName && name.find_first_of("\r\n") == std::string::npos;
}

// The tree as the file holds it now, and the text it was read from, which a
// rewrite keeps wherever nothing changed. foreign: a file we cannot parse,
// which we then refuse to overwrite.
struct Tree {
    Node root;
    std::string text;
    bool foreign = false;
};

// Leaves a usable tree whatever happens. A missing file counts as an empty registry, so the first
// write can create it; a file that cannot be opened, read or parsed sets foreign, and Save then
// refuses to replace it.
void Load(const std::string &file, Tree &tree)
{
    tree.root = Node();
    tree.text.clear();
    tree.foreign = false;
    std::string &text = tree.text;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buf[8192];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0)
            text.append(buf, size_t(n));
        tree.foreign = n < 0;
        ::close(fd);
    } else if (errno != ENOENT) {
        tree.foreign = true;
    }
    if (!tree.foreign && !regfile::Parse(text, tree.root))
        tree.foreign = true;
    // Added even for an empty or foreign file, so that the base path of LocalMachine() resolves
    // and a lookup below it reports RegNotFound rather than RegKeyDeleted.
    if (!tree.root.Child(kLocalMachine))
        tree.root.AddChild(kLocalMachine);
}

// An empty path yields root itself. The pointer belongs to the tree and is valid only while that
// tree lives and the node is not removed.
Node *Find(Node &root, const Path &path)
{
    Node *node = &root;
    for (const std::string &part : path) {
        node = node->Child(part);
        if (!node)
            return nullptr;
    }
    return node;
}

void MakeDirs(const std::string &dir)
{
    if (dir.empty() || dir == "/" || dir == ".")
        return;
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0)
        return;
    // Parents come first, since mkdir creates one level only. The result of mkdir is not looked at
    // here: if the directory is still absent, opening the lock file in it fails and the caller
    // sees Held() false.
    MakeDirs(DirName(dir));
    ::mkdir(dir.c_str(), 0755);
}

// write may take only part of the text: of 10000 bytes a first call may accept 4096, and the next
// then starts at offset 4096 with 5904 left. A return of 0 counts as failure, which keeps the loop
// from spinning.
bool WriteAll(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// Call with the WriteLock held and with a tree loaded under that same lock. The new text is
// completed in a temporary file first, so a failure at any step leaves the old file in place.
long Save(const std::string &file, const Tree &tree)
{
    if (tree.foreign)
        return RegAccessDenied;
    // The temporary file sits beside the target because rename cannot cross file systems. mkstemp
    // overwrites the X characters, hence the writable, null-terminated copy.
    std::string tmp = file + ".XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0)
        return RegAccessDenied;
    // Like HKEY_LOCAL_MACHINE: everybody reads, the owner writes.
    struct stat st;
    mode_t mode = ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0644;
    // mkstemp creates the file for the owner alone, so the mode of the replaced file has to be set
    // explicitly. fsync comes before the rename so that the new name does not point to data still
    // unwritten.
    bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, regfile::Serialize(tree.root, tree.text)) && ::fsync(fd) == 0;
    // close stands on the left of && so that it runs even after an earlier failure; its own error
    // also stops the rename.
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(name.data(), file.c_str()) != 0) {
        ::unlink(name.data());
        return RegAccessDenied;
    }
    return RegOk;
}

// Exclusive lock for a read-modify-write of the file.
class WriteLock {
public:
    explicit WriteLock(const std::string &file)
    {
        // On a first write the directory may not exist yet, and both the lock file and the
        // temporary file of Save go there.
        MakeDirs(DirName(file));
        // The lock lives on a file of its own because Save replaces the registry file by rename: a
        // lock on that one would stay with the old inode while the next writer locked the new one.
        // O_CLOEXEC keeps a started program from inheriting the descriptor and with it the lock.
        m_fd = ::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (m_fd >= 0) {
            while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    // Closing the descriptor releases the lock. The lock file stays on disk, so that later writers
    // meet on the same inode.
    ~WriteLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool Held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// Full access to HKEY_LOCAL_MACHINE is for administrators; here that is
// whoever may replace the file.
bool Writable(const std::string &file)
{
    // Rename needs write permission on the directory only, so the file's own permission is asked
    // for separately to let a read-only file count as read-only.
    if (::access(file.c_str(), F_OK) == 0)
        return ::access(file.c_str(), W_OK) == 0 && ::access(DirName(file).c_str(), W_OK) == 0;
    // With no file yet, the nearest existing ancestor decides, since MakeDirs would start there:
    // if /etc/norvaine is absent, /etc is checked.
    std::string dir = DirName(file);
    while (::access(dir.c_str(), F_OK) != 0 && dir != "/" && dir != ".")
        dir = DirName(dir);
    return ::access(dir.c_str(), W_OK) == 0;
}

// Judges the key's own mark alone, not its parents or the file's permissions. None refuses even
// reading; ReadOnly refuses only RegAccess::All.
bool Allows(const Node &node, RegAccess access)
{
    if (node.access == regfile::Access::None)
        return false;
    return !(access == RegAccess::All && node.access == regfile::Access::ReadOnly);
}

} // namespace

// An open key is just a path, with no descriptor or node behind it. Each operation loads the file
// and looks the path up again, so a key removed meanwhile by another process shows up as
// RegKeyDeleted.
struct RegKey::Impl {
    std::string file;
    Path path; // from the hive down, with the names as stored
    RegAccess access = RegAccess::Read;
};

// These members are defined below Impl because destroying or replacing m_impl needs the complete
// type.
RegKey::RegKey() = default;
RegKey::~RegKey() = default;
RegKey::RegKey(RegKey &&other) noexcept = default;
RegKey &RegKey::operator=(RegKey &&other) noexcept = default;

bool RegKey::IsOpen() const { return m_impl != nullptr; }
void RegKey::Close() { m_impl.reset(); }

namespace {

// The path must exist in the tree, as Child's result is used unchecked; callers run it after Find
// or after adding the keys. The result carries the spelling of the tree, not the caller's.
Path StoredPath(Node &root, const Path &path)
{
    Path stored;
    Node *node = &root;
    for (const std::string &part : path) {
        node = node->Child(part);
        stored.push_back(node->name);
    }
    return stored;
}

long OpenBelow(const std::string &file, const Path &base, const std::string &sub, RegAccess access,
               RegKey::Impl &out)
{
    Tree tree;
    Load(file, tree);
    // The base is looked up on its own first, to tell a vanished open key (RegKeyDeleted) from a
    // subkey that never existed (RegNotFound).
    if (!Find(tree.root, base))
        return RegKeyDeleted;
    Path path = base;
    for (const std::string &part : regfile::SplitKeyPath(sub))
        path.push_back(part);
    Node *node = Find(tree.root, path);
    if (!node)
        return RegNotFound;
    // Full access needs both the key's mark and a replaceable file, so a caller without the rights
    // learns it at open and not at the first write.
    if (!Allows(*node, access) || (access == RegAccess::All && !Writable(file)))
        return RegAccessDenied;
    out.file = file;
    out.path = StoredPath(tree.root, path);
    out.access = access;
    return RegOk;
}

long CreateBelow(const std::string &file, const Path &base, RegAccess baseAccess, const std::string &sub,
                 RegKey::Impl &out, bool *created)
{
    if (created)
        *created = false;
    Path parts = regfile::SplitKeyPath(sub);
    for (const std::string &p : parts)
        if (!ValidKeyName(p))
            return RegInvalidParameter;

    // Locked before Load and held until return. Loading earlier would let another writer's change
    // slip in between and be lost on Save.
    WriteLock lock(file);
    if (!lock.Held())
        return RegAccessDenied;
    Tree tree;
    Load(file, tree);
    Node *node = Find(tree.root, base);
    if (!node)
        return RegKeyDeleted;
    bool added = false;
    for (const std::string &p : parts) {
        Node *child = node->Child(p);
        if (!child) {
            // Rights matter here only where a key is missing, and it is the parent that must allow
            // the addition. A refusal halfway down leaves the file as it was, since the additions
            // exist only in this tree.
            if (baseAccess != RegAccess::All || !Allows(*node, RegAccess::All))
                return RegAccessDenied;
            child = node->AddChild(p);
            added = true;
        }
        node = child;
    }
    if (!Allows(*node, RegAccess::All))
        return RegAccessDenied;
    // When the whole path existed, the file is not rewritten.
    if (added) {
        long rc = Save(file, tree);
        if (rc != RegOk)
            return rc;
    }
    Path path = base;
    path.insert(path.end(), parts.begin(), parts.end());
    out.file = file;
    out.path = StoredPath(tree.root, path);
    out.access = RegAccess::All;
    if (created)
        *created = added;
    return RegOk;
}

// Removes only the last component of sub: for "a\b" the key b goes and a stays. An empty sub is
// refused, so a key cannot delete itself.
long DeleteBelow(const std::string &file, const Path &base, const std::string &sub)
{
    Path parts = regfile::SplitKeyPath(sub);
    if (parts.empty())
        return RegInvalidParameter;
    WriteLock lock(file);
    if (!lock.Held())
        return RegAccessDenied;
    Tree tree;
    Load(file, tree);
    if (!Find(tree.root, base))
        return RegKeyDeleted;
    Path path = base;
    path.insert(path.end(), parts.begin(), parts.end());
    Node *node = Find(tree.root, path);
    if (!node)
        return RegNotFound;
    // A key with subkeys is refused, not deleted recursively; the caller has to remove the
    // children first.
    if (!node->children.empty() || !Allows(*node, RegAccess::All))
        return RegAccessDenied;
    path.pop_back();
    Find(tree.root, path)->RemoveChild(parts.back());
    return Save(file, tree);
}

Path LocalMachine() { return Path{kLocalMachine}; }

} // namespace

// The result is built in a fresh Impl and moved into out only on success, so a failed call leaves
// out as it was. Create and Open work alike, which also lets out be the key the call is made on.
long RegKey::OpenLocalMachine(const std::string &path, RegAccess access, RegKey &out)
{
    auto impl = std::make_unique<Impl>();
    long rc = OpenBelow(RegistryFile(), LocalMachine(), path, access, *impl);
    if (rc == RegOk)
        out.m_impl = std::move(impl);
    return rc;
}

long RegKey::CreateLocalMachine(const std::string &path, RegKey &out, bool *created)
{
    auto impl = std::make_unique<Impl>();
    long rc = CreateBelow(RegistryFile(), LocalMachine(), RegAccess::All, path, *impl, created);
    if (rc == RegOk)
        out.m_impl = std::move(impl);
    return rc;
}

long RegKey::DeleteLocalMachine(const std::string &path)
{
    return DeleteBelow(RegistryFile(), LocalMachine(), path);
}

long RegKey::Open(const std::string &subKey, RegAccess access, RegKey &out) const
{
    if (!m_impl)
        return RegInvalidParameter;
    auto impl = std::make_unique<Impl>();
    long rc = OpenBelow(m_impl->file, m_impl->path, subKey, access, *impl);
    if (rc == RegOk)
        out.m_impl = std::move(impl);
    return rc;
}

long RegKey::Create(const std::string &subKey, RegKey &out, bool *created) const
{
    if (!m_impl)
        return RegInvalidParameter;
    auto impl = std::make_unique<Impl>();
    long rc = CreateBelow(m_impl->file, m_impl->path, m_impl->access, subKey, *impl, created);
    if (rc == RegOk)
        out.m_impl = std::move(impl);
    return rc;
}

long RegKey::DeleteSubKey(const std::string &subKey) const
{
    if (!m_impl)
        return RegInvalidParameter;
    return DeleteBelow(m_impl->file, m_impl->path, subKey);
}

// The index counts in the list as the file holds it at this call, so a key inserted earlier in the
// order by another process shifts the later ones by one.
long RegKey::EnumSubKey(uint32_t index, std::string &name) const
{
    if (!m_impl)
        return RegInvalidParameter;
    Tree tree;
    Load(m_impl->file, tree);
    Node *node = Find(tree.root, m_impl->path);
    if (!node)
        return RegKeyDeleted;
    if (index >= node->children.size())
        return RegNoMoreItems;
    name = node->children[index]->name;
    return RegOk;
}

// With data null this only reports type and size. For a value of 10 bytes and a buffer of 4, *size
// becomes 10, the buffer stays untouched and RegMoreData is returned; type is filled in even then.
long RegKey::QueryValue(const std::string &name, uint32_t *type, void *data, uint32_t *size) const
{
    if (!m_impl || (data && !size))
        return RegInvalidParameter;
    Tree tree;
    Load(m_impl->file, tree);
    Node *node = Find(tree.root, m_impl->path);
    if (!node)
        return RegKeyDeleted;
    regfile::Value *v = node->FindValue(name);
    if (!v)
        return RegNotFound;
    if (type)
        *type = v->type;
    uint32_t needed = uint32_t(v->data.size());
    if (data && *size < needed) {
        *size = needed;
        return RegMoreData;
    }
    // An empty vector may hand out a null pointer, which memcpy must not get even for zero bytes.
    if (data && needed)
        std::memcpy(data, v->data.data(), needed);
    if (size)
        *size = needed;
    return RegOk;
}

long RegKey::SetValue(const std::string &name, uint32_t type, const void *data, uint32_t size) const
{
    if (!m_impl || (size && !data))
        return RegInvalidParameter;
    // The access granted at open decides, so a key opened for reading is refused before any lock
    // is taken.
    if (m_impl->access != RegAccess::All)
        return RegAccessDenied;
    if (name.find_first_of("\r\n") != std::string::npos)
        return RegInvalidParameter; // a value line of the file could not hold it
    WriteLock lock(m_impl->file);
    if (!lock.Held())
        return RegAccessDenied;
    Tree tree;
    Load(m_impl->file, tree);
    Node *node = Find(tree.root, m_impl->path);
    if (!node)
        return RegKeyDeleted;
    node->SetValue(name, type, static_cast<const uint8_t *>(data), size);
    return Save(m_impl->file, tree);
}

} // namespace plat
