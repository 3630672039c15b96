// qvFile: a file on the host that the session stores on the device and
// whose program it starts and stops (the program loader, SD_PGM 0).
#pragma once
#include <string>

#include "qvhalcy/qvexport.h"
#include "qvhalcy/qvstatus.h"

// Commands of the program loader.
enum : unsigned char {
    CMD_PGM_DESC = 0x90,
    CMD_PGM_UPLOAD = 0x91,
    CMD_PGM_DELETE = 0x92,
    CMD_PGM_START = 0x94,
    CMD_PGM_STOP = 0x95,
    CMD_PGM_OPTIONS = 0x97
};

// File types of the device.
enum : unsigned char {
    QV_FILE_EXECUTABLE = 21,
    QV_FILE_NOT_EXECUTABLE = 22
};

const unsigned int QV_PGM_NAME_SIZE = 32;
const unsigned int QV_PGM_DESCRIPTION_SIZE = 80;
const unsigned int QV_PGM_BLOCK_SIZE = 4095;
const unsigned int QV_PGM_MAX_ARGS = 119;
// Block numbers are 16 bits: no file larger than this many blocks can go.
const unsigned long long QV_PGM_MAX_FILE_SIZE = 65536ull * QV_PGM_BLOCK_SIZE;

class QVHALCY_API qvFile : public qvHalcyraLibObject {
public:
    qvFile();
    qvFile(const qvFile &other);
    qvFile(qvFile &&other);
    qvFile &operator=(const qvFile &other);
    qvFile &operator=(qvFile &&other);

    bool SetName(const std::string &name);
    bool SetName(const char *name);
    bool SetDescription(const std::string &description);
    bool SetDescription(const char *description);
    // The host folder that holds the file, without a trailing separator.
    bool SetPath(const std::string &path);
    bool SetPath(const char *path);
    bool SetExecutable(bool executable);

private:
    friend class qvHalcyra;

    bool GetName(std::string *name) const;
    bool GetClientId(unsigned char *id) const;
    bool SetClientId(unsigned char id);
    const std::string &Description() const { return m_description; }
    const std::string &Path() const { return m_path; }
    unsigned char FileType() const { return m_fileType; }
    unsigned char RawClientId() const { return m_clientId; }
    void CopyFrom(const qvFile &other);

    unsigned char m_clientId;
    std::string m_name;
    std::string m_description;
    std::string m_path;
    unsigned char m_fileType;
};
