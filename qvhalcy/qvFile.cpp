// qvFile: the description of a program file.
#include "qvhalcy/qvfile.h"

// Starts with client id 0, which GetClientId treats as not assigned, and with the file marked
// executable.
qvFile::qvFile() : m_clientId(0), m_fileType(QV_FILE_EXECUTABLE) { SetLastOpStatus(QV_OK); }

qvFile::qvFile(const qvFile &other) : qvHalcyraLibObject(other) { CopyFrom(other); }

// Moving copies. Inside the constructor the named parameter is an ordinary lvalue, so the base
// part and all fields are copied and the source keeps its content.
qvFile::qvFile(qvFile &&other) : qvHalcyraLibObject(other) { CopyFrom(other); }

qvFile &qvFile::operator=(const qvFile &other)
{
    // Assignment to itself is skipped. Otherwise the base part is taken over along with the
    // fields.
    if (this != &other) {
        qvHalcyraLibObject::operator=(other);
        CopyFrom(other);
    }
    return *this;
}

qvFile &qvFile::operator=(qvFile &&other)
{
    if (this != &other) {
        qvHalcyraLibObject::operator=(other);
        CopyFrom(other);
    }
    return *this;
}

// The four copy and move operations all end here, so a new field has to be added in this one
// place.
void qvFile::CopyFrom(const qvFile &other)
{
    m_clientId = other.m_clientId;
    m_name = other.m_name;
    m_description = other.m_description;
    m_path = other.m_path;
    m_fileType = other.m_fileType;
}

bool qvFile::SetName(const std::string &name)
{
    m_name = name;
    SetLastOpStatus(QV_OK);
    return true;
}

// A null pointer becomes an empty name, since building a std::string from null is undefined.
// SetDescription and SetPath treat null the same way.
bool qvFile::SetName(const char *name) { return SetName(std::string(name ? name : "")); }

bool qvFile::SetDescription(const std::string &description)
{
    m_description = description;
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvFile::SetDescription(const char *description)
{
    return SetDescription(std::string(description ? description : ""));
}

bool qvFile::SetPath(const std::string &path)
{
    m_path = path;
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvFile::SetPath(const char *path) { return SetPath(std::string(path ? path : "")); }

bool qvFile::SetExecutable(bool executable)
{
    m_fileType = executable ? QV_FILE_EXECUTABLE : QV_FILE_NOT_EXECUTABLE;
    SetLastOpStatus(QV_OK);
    return true;
}

// A null target is skipped and the call still reports success.
bool qvFile::GetName(std::string *name) const
{
    if (name)
        *name = m_name;
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvFile::GetClientId(unsigned char *id) const
{
    // Id 0 means that none was assigned. The target is then left untouched.
    if (m_clientId == 0) {
        SetLastOpStatus(QV_ERR_UNAVAILABLE, "Valid client Id: ");
        return false;
    }
    if (id)
        *id = m_clientId;
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvFile::SetClientId(unsigned char id)
{
    // Refusing 0 keeps it free as the mark for "not assigned", and an id set earlier stays in
    // force.
    if (id == 0) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER, "Client Id: ");
        return false;
    }
    m_clientId = id;
    SetLastOpStatus(QV_OK);
    return true;
}
