/*
 * Takes files from clients in steps, keeps them in memory, and records which of them count as
 * started programs. A description reserves the size and gives out a one-byte handle; options and
 * numbered blocks then name that handle, and the upload becomes a stored file once the described
 * size has arrived. Deleting and starting go by file name, stopping by the client id that the
 * start gave out. All state sits in three maps under one mutex, and methods ending in Locked rely
 * on the caller to hold it.
 */
#include "ProgramLoader.h"

#include <cstring>

#include "Device.h"
#include "devsim/Protocol.h"
#include "platform/byteorder.h"
#include "qvhalcy/qvframe.h"
#include "qvhalcy/qvstatus.h"

namespace devsim {

namespace {

const size_t kNameSize = 32, kDescriptionSize = 80;
const size_t kDescSize = 4 + kNameSize + kDescriptionSize;
const size_t kOptionsSize = 12;
const size_t kBlockHead = 3, kMaxBlock = 4095;
const uint8_t kExecutable = 21, kNotExecutable = 22;

// A NUL-padded field up to its first NUL.
std::string FieldText(const uint8_t *p, size_t n)
{
    size_t len = 0;
    // A full field has no NUL, so n ends the scan: 32 name characters come back as all 32.
    while (len < n && p[len])
        ++len;
    return std::string(reinterpret_cast<const char *>(p), len);
}

} // namespace

bool ProgramLoader::ValidName(const std::string &name)
{
    if (name.empty() || name.size() > kNameSize || name == "." || name == "..")
        return false;
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7E || c == '/' || c == '\\' || c == ':')
            return false;
    }
    return true;
}

void ProgramLoader::Register(CommandTable &t)
{
    t.RegisterNode(SD_PGM, [](Device &, uint8_t id) -> uint32_t {
        return id == 0 ? 0u : static_cast<uint32_t>(QV_ERR_INVALID_DESTINATION);
    });
    t.Register(SD_PGM, CMD_PGM_DESC, [this](CommandContext &x) { return Describe(x); });
    t.Register(SD_PGM, CMD_PGM_OPTIONS, [this](CommandContext &x) { return Options(x); });
    t.Register(SD_PGM, CMD_PGM_UPLOAD, [this](CommandContext &x) { return Block(x); });
    t.Register(SD_PGM, CMD_PGM_DELETE, [this](CommandContext &x) { return Delete(x); });
    t.Register(SD_PGM, CMD_PGM_START, [this](CommandContext &x) { return StartProgram(x); });
    t.Register(SD_PGM, CMD_PGM_STOP, [this](CommandContext &x) { return StopProgram(x); });
}

// Uploads count with the size described, not with the bytes that have come, so room once granted
// stays reserved. A stored file of 3 MB and an upload of 5 MB that has sent 1 MB make 8 MB.
size_t ProgramLoader::UsedLocked() const
{
    size_t used = 0;
    for (const auto &f : m_files)
        used += f.second.data.size();
    for (const auto &u : m_uploads)
        used += u.second.size;
    return used;
}

// Moves the upload into the store, replacing a file of that name, and frees the handle. The handle
// must exist, as the result of find is not checked. References into the upload are dead
// afterwards.
void ProgramLoader::CommitLocked(uint8_t handle)
{
    auto it = m_uploads.find(handle);
    m_files[it->second.file.name] = std::move(it->second.file);
    m_uploads.erase(it);
}

Answer ProgramLoader::Describe(CommandContext &x)
{
    const std::vector<uint8_t> &d = x.command.data;
    if (d.size() < kDescSize)
        return Code(QV_ERR_INVALID_LENGTH);
    Upload u;
    u.size = plat::GetBE32(&d[0]);
    u.file.name = FieldText(&d[4], kNameSize);
    u.file.description = FieldText(&d[4 + kNameSize], kDescriptionSize);
    if (!ValidName(u.file.name))
        return Code(QV_ERR_INVALID_PARAMETER);
    if (u.size > kMaxFileSize)
        return Code(QV_ERR_DISK_FULL);
    u.client = x.client.Id();
    std::lock_guard<std::mutex> lk(m_lock);
    // A new description of a name ends the upload of that name under way.
    for (auto it = m_uploads.begin(); it != m_uploads.end();)
        it = it->second.file.name == u.file.name ? m_uploads.erase(it) : std::next(it);
    // Counted after the erase above, so a name under way can be described again even with all
    // eight uploads taken.
    if (m_uploads.size() >= kMaxUploads)
        return Code(QV_ERR_BUSY);
    // The file it replaces still counts until the new one is complete.
    if (UsedLocked() + u.size > kMaxStoreSize)
        return Code(QV_ERR_DISK_FULL);
    uint8_t loaded = m_files.count(u.file.name) ? 1 : 0;
    uint8_t handle = 0;
    // Handles run from 1 to 255 and start over: 254 is followed by 255, 255 by 1, and 0 is never
    // given out. At most seven are in use here, so a free one turns up within eight tries.
    for (int i = 0; i < 255 && !handle; ++i) {
        uint8_t h = static_cast<uint8_t>(m_lastHandle % 255 + 1);
        m_lastHandle = h;
        if (!m_uploads.count(h))
            handle = h;
    }
    u.file.data.reserve(u.size);
    m_uploads[handle] = std::move(u);
    // An empty file has no block to wait for; one of a loaded name waits for
    // the client's next step, so that a client that gives up keeps the old.
    if (m_uploads[handle].size == 0 && !loaded)
        CommitLocked(handle);
    Answer a;
    a.data = {loaded, handle};
    return a;
}

Answer ProgramLoader::Options(CommandContext &x)
{
    const std::vector<uint8_t> &d = x.command.data;
    if (d.size() < kOptionsSize)
        return Code(QV_ERR_INVALID_LENGTH);
    std::lock_guard<std::mutex> lk(m_lock);
    auto it = m_uploads.find(d[0]);
    if (it == m_uploads.end())
        return Code(QV_ERR_INVALID_PARAMETER);
    // Two options of [number, length 1, value, 0]; a refused one leaves
    // the file's options as they were.
    uint8_t option1 = it->second.file.option1, fileType = it->second.file.fileType;
    // Looks at offsets 4 and 8. The bytes 1, 1, 7, 0 and then 2, 1, 22, 0 set option1 to 7 and
    // make the file one that StartProgram refuses.
    for (size_t at = 4; at < kOptionsSize; at += 4) {
        if (d[at + 1] != 1)
            return Code(QV_ERR_INVALID_PARAMETER);
        uint8_t value = d[at + 2];
        if (d[at] == 1)
            option1 = value;
        else if (d[at] != 2)
            return Code(QV_ERR_UNSUPPORTED);  // an option the loader does not have
        else if (value == kExecutable || value == kNotExecutable)
            fileType = value;
        else
            return Code(QV_ERR_INVALID_PARAMETER);
    }
    it->second.file.option1 = option1;
    it->second.file.fileType = fileType;
    // This is a next step that an empty file replacing a loaded one waits for; a block without
    // data bytes completes it as well.
    if (it->second.size == 0)
        CommitLocked(d[0]);
    return Answer();
}

Answer ProgramLoader::Block(CommandContext &x)
{
    const std::vector<uint8_t> &d = x.command.data;
    if (d.size() < kBlockHead || d.size() - kBlockHead > kMaxBlock)
        return Code(QV_ERR_INVALID_LENGTH);
    uint16_t number = plat::GetBE16(&d[0]);
    std::lock_guard<std::mutex> lk(m_lock);
    auto it = m_uploads.find(d[2]);
    // Blocks count from 0. A refused block leaves nextBlock alone, so the client can send the same
    // number again. The counter has 16 bits and goes from 65535 back to 0.
    if (it == m_uploads.end() || number != it->second.nextBlock)
        return Code(QV_ERR_INVALID_PARAMETER);
    Upload &u = it->second;
    size_t n = d.size() - kBlockHead;
    // The data never outgrows the size, so the subtraction cannot wrap. With 10 bytes described
    // and 8 received, a block of 3 is refused.
    if (n > u.size - u.file.data.size())
        return Code(QV_ERR_INVALID_LENGTH);
    u.file.data.insert(u.file.data.end(), d.begin() + kBlockHead, d.end());
    ++u.nextBlock;
    if (u.file.data.size() == u.size)
        CommitLocked(d[2]);
    return Answer();
}

Answer ProgramLoader::Delete(CommandContext &x)
{
    const std::vector<uint8_t> &d = x.command.data;
    if (d.size() < kNameSize)
        return Code(QV_ERR_INVALID_LENGTH);
    std::string name = FieldText(d.data(), kNameSize);
    if (!ValidName(name))
        return Code(QV_ERR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lk(m_lock);
    auto it = m_files.find(name);
    if (it == m_files.end())
        return Code(QV_ERR_INVALID_PARAMETER);
    // Started programs refer to their file by name, so it can be deleted only after each start of
    // that name has been stopped.
    for (const auto &r : m_running)
        if (r.second.name == name)
            return Code(QV_ERR_BUSY);
    m_files.erase(it);
    return Answer();
}

Answer ProgramLoader::StartProgram(CommandContext &x)
{
    const std::vector<uint8_t> &d = x.command.data;
    if (d.size() < kNameSize + 1)
        return Code(QV_ERR_INVALID_LENGTH);
    std::string name = FieldText(d.data(), kNameSize);
    // The arguments end at their NUL, which must be there.
    const uint8_t *args = d.data() + kNameSize;
    size_t room = d.size() - kNameSize;
    const void *nul = std::memchr(args, 0, room);
    if (!ValidName(name) || !nul)
        return Code(QV_ERR_INVALID_PARAMETER);
    size_t argLen = static_cast<const uint8_t *>(nul) - args;
    if (argLen > kMaxArgs)
        return Code(QV_ERR_INVALID_LENGTH);
    std::lock_guard<std::mutex> lk(m_lock);
    auto f = m_files.find(name);
    if (f == m_files.end() || f->second.fileType != kExecutable)
        return Code(QV_ERR_INVALID_PARAMETER);
    // A program takes a client id that no connection holds, from the top.
    uint8_t id = 0;
    // The first start gets 255 if no client holds it, the next one 254. The search ends at 1,
    // which leaves 0 to mean that none was free. Device::Client is called with m_lock held.
    for (unsigned candidate = 255; candidate > 0 && !id; --candidate)
        if (!m_running.count(static_cast<uint8_t>(candidate)) && !m_device.Client(static_cast<uint8_t>(candidate)))
            id = static_cast<uint8_t>(candidate);
    if (!id)
        return Code(QV_ERR_BUSY);
    RunningProgram p;
    p.id = id;
    p.client = x.client.Id();
    p.name = name;
    p.args.assign(reinterpret_cast<const char *>(args), argLen);
    m_running[id] = p;
    Answer a;
    a.data.push_back(id);
    return a;
}

Answer ProgramLoader::StopProgram(CommandContext &x)
{
    if (x.command.data.empty())
        return Code(QV_ERR_INVALID_LENGTH);
    std::lock_guard<std::mutex> lk(m_lock);
    // erase returns 0 or 1, so a second stop of the same id is answered with the error.
    return Code(m_running.erase(x.command.data[0]) ? 0u : static_cast<uint32_t>(QV_ERR_NO_SUCH_JOB));
}

// Only unfinished uploads go, and with them the room UsedLocked counted for them; stored files and
// started programs stay.
void ProgramLoader::Forget(uint8_t client)
{
    std::lock_guard<std::mutex> lk(m_lock);
    for (auto it = m_uploads.begin(); it != m_uploads.end();)
        it = it->second.client == client ? m_uploads.erase(it) : std::next(it);
}

std::vector<StoredFile> ProgramLoader::Files() const
{
    std::lock_guard<std::mutex> lk(m_lock);
    std::vector<StoredFile> out;
    for (const auto &f : m_files)
        out.push_back(f.second);
    return out;
}

std::vector<RunningProgram> ProgramLoader::Running() const
{
    std::lock_guard<std::mutex> lk(m_lock);
    std::vector<RunningProgram> out;
    for (const auto &p : m_running)
        out.push_back(p.second);
    return out;
}

} // namespace devsim
