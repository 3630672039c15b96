// qvHalcyra: program files of the device's program loader.
#include <algorithm>
#include <cstring>
#include <vector>

#include "SessionCore.h"
#include "platform/byteorder.h"
#include "platform/fileops.h"
#include "qvhalcy/qvhalcyra.h"

namespace {

// The description record is the file size in 4 big-endian bytes, then the name field, then the
// description field.
const unsigned int DESC_SIZE = 4 + QV_PGM_NAME_SIZE + QV_PGM_DESCRIPTION_SIZE;  // 116
const unsigned int OPTIONS_SIZE = 12;
// Each upload block starts with a 16-bit block number and the one-byte program handle; file data
// follows from offset 3.
const unsigned int UPLOAD_HEAD = 3;

// Text into a fixed field: NUL-padded, cut to the field without a NUL.
void PutField(unsigned char *dst, unsigned int size, const std::string &text)
{
    std::memset(dst, 0, size);
    std::memcpy(dst, text.data(), std::min<size_t>(size, text.size()));
}

} // namespace

// Describes the file to the device, takes a handle from the answer, sends options where they are
// needed and then uploads the contents. Bit 0 of flags lets the upload go on although the program
// is already loaded; bit 1 forces the options command and changes one of its bytes.
bool qvHalcyra::AddFile(qvFile *file, int flags)
{
    if (!file) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    std::string name;
    file->GetName(&name);
    const std::string fullName = file->Path() + "\\" + name;
    unsigned long long size = 0;
    {
        plat::File f;
        uint64_t n = 0;
        if (!f.OpenReadShared(fullName) || !f.Size(n)) {
            SetLastOpStatus(QV_ERR_UNAVAILABLE, "Cannot obtain file information. ");
            return false;
        }
        size = n;
    }
    // Beyond this the block numbers would wrap and the device would take
    // later blocks for earlier ones.
    if (size > QV_PGM_MAX_FILE_SIZE) {
        SetLastOpStatus(QV_ERR_INVALID_LENGTH, "File too large to upload. ");
        return false;
    }
    // The describe, options and upload commands for one file all carry this same context, which is
    // why UploadFile receives it instead of drawing its own.
    const unsigned char context = NextContext();

    unsigned char desc[DESC_SIZE];
    plat::PutBE32(desc, static_cast<uint32_t>(size));
    PutField(desc + 4, QV_PGM_NAME_SIZE, name);
    PutField(desc + 4 + QV_PGM_NAME_SIZE, QV_PGM_DESCRIPTION_SIZE, file->Description());
    qvRespFrame resp;
    if (!ServiceCommand(SD_PGM, 0, CMD_PGM_DESC, context, desc, sizeof desc, &resp, "CMD_PGM_DESC failed: "))
        return false;
    // The answer holds two bytes: the first is nonzero if the program is already loaded, the
    // second is the handle that the later commands must carry.
    unsigned char answer[2] = {0, 0};
    unsigned int got = 0;
    resp.GetRespData(answer, sizeof answer, &got);
    if (got < sizeof answer) {
        // Without the handle no block could name the file.
        SetLastOpStatus(QV_ERR_INVALID_MESSAGE, "CMD_PGM_DESC failed: ");
        return false;
    }
    if (answer[0] != 0 && !(flags & 1)) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER, "Program is already loaded. ");
        return false;
    }
    const unsigned char handle = answer[1];
    // A plain executable with bit 1 clear goes without options. Otherwise the seventh option byte
    // is 12 with bit 1 set and 11 without it, so flags of 3 gives 12.
    if (file->FileType() != QV_FILE_EXECUTABLE || (flags & 2)) {
        const unsigned char options[OPTIONS_SIZE] = {
            handle, 0, 0, 0, 1, 1, static_cast<unsigned char>((flags & 2) ? 12 : 11), 0, 2, 1, file->FileType(), 0};
        if (!ServiceCommand(SD_PGM, 0, CMD_PGM_OPTIONS, context, options, sizeof options, &resp,
                            "CMD_PGM_OPTIONS failed: "))
            return false;
    }
    return UploadFile(file, context, handle, fullName, size);
}

// Sends the contents as numbered blocks, waiting for the answer to each before reading the next,
// so a refusal ends the upload at that block. With full reads, a file 10 bytes longer than two
// blocks goes out as blocks 0, 1 and 2, the last holding 10 data bytes. A size of 0 sends no block
// and succeeds.
bool qvHalcyra::UploadFile(qvFile *, unsigned char context, unsigned char handle, const std::string &fullName,
                           unsigned long long size)
{
    plat::File f;
    if (!f.OpenReadShared(fullName)) {
        SetLastOpStatus(QV_ERR_UNAVAILABLE, "Unable to open file: ");
        return false;
    }
    std::vector<unsigned char> block(UPLOAD_HEAD + QV_PGM_BLOCK_SIZE);
    unsigned long long sent = 0;
    unsigned int number = 0;
    // Only the size described goes: a file that grew since must not run
    // past what the device was told to expect.
    while (sent < size) {
        uint32_t want = static_cast<uint32_t>(std::min<unsigned long long>(QV_PGM_BLOCK_SIZE, size - sent));
        uint32_t got = 0;
        if (!f.Read(block.data() + UPLOAD_HEAD, want, got) || got == 0)
            break;
        plat::PutBE16(block.data(), static_cast<uint16_t>(number));
        block[2] = handle;
        qvRespFrame resp;
        if (!ServiceCommand(SD_PGM, 0, CMD_PGM_UPLOAD, context, block.data(), UPLOAD_HEAD + got, &resp,
                            "CMD_PGM_UPLOAD failed: "))
            return false;
        // Counts what was really read, so a short read just makes this block smaller and the next
        // one continues from there.
        sent += got;
        ++number;
    }
    f.Close();
    SetLastOpStatus(QV_OK);
    return true;
}

// The program is identified by name alone, padded or cut to the same field that AddFile sent, so
// both ends compare equal text.
bool qvHalcyra::DeleteFileA(qvFile *file)
{
    if (!file) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    std::string name;
    file->GetName(&name);
    unsigned char data[QV_PGM_NAME_SIZE];
    PutField(data, sizeof data, name);
    qvRespFrame resp;
    if (!ServiceCommand(SD_PGM, 0, CMD_PGM_DELETE, NextContext(), data, sizeof data, &resp,
                        "CMD_PGM_DELETE failed: "))
        return false;
    SetLastOpStatus(QV_OK);
    return true;
}

// Null arguments are turned into an empty string here, since building a std::string from a null
// pointer is undefined.
bool qvHalcyra::StartProgram(qvFile *file, const char *args) { return StartProgram(file, std::string(args ? args : "")); }

bool qvHalcyra::StartProgram(qvFile *file, const std::string &args)
{
    if (!file) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    std::string name;
    file->GetName(&name);
    // The arguments end at the first NUL inside the string or at QV_PGM_MAX_ARGS characters,
    // whichever comes first.
    std::string sentArgs = args.substr(0, std::min<size_t>(QV_PGM_MAX_ARGS, std::strlen(args.c_str())));
    // The vector is zero-filled and one byte longer than its contents, which terminates the
    // arguments: "abc" takes 4 bytes after the name field.
    std::vector<unsigned char> data(QV_PGM_NAME_SIZE + sentArgs.size() + 1, 0);
    PutField(data.data(), QV_PGM_NAME_SIZE, name);
    std::memcpy(data.data() + QV_PGM_NAME_SIZE, sentArgs.data(), sentArgs.size());
    qvRespFrame resp;
    // The answer may come from the program's own node, with any context.
    if (!AddressedCommand(SD_PGM, 0, CMD_PGM_START, NextContext(), data.data(), static_cast<unsigned int>(data.size()),
                          1, qvh::MATCH_ANY_SOURCE_TYPE | qvh::MATCH_ANY_SOURCE_ID, m_core->timeout, &resp,
                          "CMD_PGM_START failed: ", true))
        return false;
    // Stays 0 if the answer carries no data; SetClientId then decides whether that is acceptable.
    unsigned char id = 0;
    unsigned int got = 0;
    resp.GetRespData(&id, 1, &got);
    if (!file->SetClientId(id)) {
        // The file's refusal becomes the session's status.
        qvHalcyraLibObject::operator=(static_cast<const qvHalcyraLibObject &>(*file));
        return false;
    }
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvHalcyra::StopProgram(qvFile *file)
{
    if (!file) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    // The device is told the client id, not the name, so this relies on the id that StartProgram
    // stored in the file object.
    unsigned char id = 0;
    file->GetClientId(&id);
    qvRespFrame resp;
    if (!ServiceCommand(SD_PGM, 0, CMD_PGM_STOP, NextContext(), &id, 1, &resp, "CMD_PGM_STOP failed: "))
        return false;
    SetLastOpStatus(QV_OK);
    return true;
}
