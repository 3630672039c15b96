// The program loader (SD_PGM, 0): clients store files on the device, delete
// them, and start and stop stored programs.
//
// Everything a client sends here is untrusted: names are plain file names
// (no folders, no separators, no "." or ".."), files and the whole store are
// bounded, blocks must come in order and never exceed the size described.
// Files live in memory only, and a started program is recorded, never run:
// the virtual device executes nothing a client uploads.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "CommandTable.h"
#include "devsim/VirtualDevice.h"

namespace devsim {

class Device;

class ProgramLoader {
public:
    static const size_t kMaxFileSize = 16u << 20;   // one file
    static const size_t kMaxStoreSize = 64u << 20;  // every file and upload together
    static const size_t kMaxUploads = 8;            // uploads under way at once
    static const size_t kMaxArgs = 255;             // argument characters of a start

    explicit ProgramLoader(Device &device) : m_device(device), m_lastHandle(0) {}
    ProgramLoader(const ProgramLoader &) = delete;
    ProgramLoader &operator=(const ProgramLoader &) = delete;

    void Register(CommandTable &table);
    // The client has gone: its uploads under way end.
    void Forget(uint8_t client);

    std::vector<StoredFile> Files() const;
    std::vector<RunningProgram> Running() const;

    // A name a client may give a file.
    static bool ValidName(const std::string &name);

private:
    struct Upload {
        uint8_t client = 0;
        StoredFile file;
        uint32_t size = 0;
        uint16_t nextBlock = 0;
    };

    Answer Describe(CommandContext &x);
    Answer Options(CommandContext &x);
    Answer Block(CommandContext &x);
    Answer Delete(CommandContext &x);
    Answer StartProgram(CommandContext &x);
    Answer StopProgram(CommandContext &x);
    // Bytes held by the store and the uploads (lock held).
    size_t UsedLocked() const;
    void CommitLocked(uint8_t handle);

    Device &m_device;
    mutable std::mutex m_lock;
    std::map<std::string, StoredFile> m_files;
    std::map<uint8_t, Upload> m_uploads;        // by handle
    std::map<uint8_t, RunningProgram> m_running;  // by client id
    uint8_t m_lastHandle;
};

} // namespace devsim
