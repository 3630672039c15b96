// Registry keys below HKEY_LOCAL_MACHINE.
//
// Windows: the real registry, always in its 32-bit view, because the pass-thru
// registration that J2534 applications read lives there.
// Elsewhere: the same tree kept in one text file in the REGEDIT4 (.reg) format,
// named by the environment variable NORVAINE_REGISTRY (default
// /etc/norvaine/registry.reg). Key and value names are case-insensitive,
// subkeys enumerate in the order Windows uses, and every change rewrites the
// file atomically (temporary file and rename).
//
// Results are the Windows error numbers (RegOk, RegNotFound, ...), so both
// backends answer alike.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace plat {

enum : long {
    RegOk = 0,
    RegNotFound = 2,
    RegAccessDenied = 5,
    RegInvalidParameter = 87,
    RegMoreData = 234,
    RegNoMoreItems = 259,
    RegKeyDeleted = 1018,
};

enum : uint32_t {
    RegNone = 0,
    RegSz = 1,
    RegExpandSz = 2,
    RegBinary = 3,
    RegDword = 4,
    RegMultiSz = 7,
};

enum class RegAccess { Read, All };

// An open key; closed by its destructor. Move-only.
class RegKey {
public:
    RegKey();
    ~RegKey();
    RegKey(RegKey &&other) noexcept;
    RegKey &operator=(RegKey &&other) noexcept;
    RegKey(const RegKey &) = delete;
    RegKey &operator=(const RegKey &) = delete;

    bool IsOpen() const;
    void Close();

    // path is relative to HKEY_LOCAL_MACHINE, components separated by '\'.
    static long OpenLocalMachine(const std::string &path, RegAccess access, RegKey &out);
    // Creates the missing keys along path; *created tells whether the last one was new.
    static long CreateLocalMachine(const std::string &path, RegKey &out, bool *created = nullptr);
    // Refused (RegAccessDenied) while the key has subkeys.
    static long DeleteLocalMachine(const std::string &path);

    long Open(const std::string &subKey, RegAccess access, RegKey &out) const;
    long Create(const std::string &subKey, RegKey &out, bool *created = nullptr) const;
    long DeleteSubKey(const std::string &subKey) const;

    // Name of the subkey at index; RegNoMoreItems past the last one.
    long EnumSubKey(uint32_t index, std::string &name) const;

    // Raw value: *size is the capacity of data on entry and the value's size on
    // return. Too small a buffer gives RegMoreData and copies nothing. data may
    // be null to ask for the size only.
    long QueryValue(const std::string &name, uint32_t *type, void *data, uint32_t *size) const;
    long SetValue(const std::string &name, uint32_t type, const void *data, uint32_t size) const;

    // Checked reads for values that other programs may have written:
    // a REG_SZ that fits maxBytes bytes with its terminator, cut at its first
    // zero (a missing terminator is tolerated); anything else fails and leaves
    // out unchanged.
    long QueryString(const std::string &name, size_t maxBytes, std::string &out) const;
    // A REG_DWORD of exactly four bytes.
    long QueryDword(const std::string &name, uint32_t &out) const;

    // REG_SZ written with its terminating zero.
    long SetString(const std::string &name, const std::string &value) const;
    long SetDword(const std::string &name, uint32_t value) const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace plat
