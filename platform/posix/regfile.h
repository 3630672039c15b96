// The registry tree of the posix backend and its REGEDIT4 text form.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plat {
namespace regfile {

struct Value {
    std::string name; // empty: the key's default value ("@")
    uint32_t type = 0;
    std::vector<uint8_t> data;
};

// Rights of a key as Windows would enforce them through its security
// descriptor; kept in the file as a comment line "; access: read" or
// "; access: none" so that restricted keys of other programs can be mirrored.
enum class Access { Full, ReadOnly, None };

struct Node {
    std::string name;
    Access access = Access::Full;
    std::vector<Value> values;                  // in order of creation
    std::vector<std::unique_ptr<Node>> children; // in Windows enumeration order

    Node *Child(const std::string &childName) const;
    // Inserts at the place Windows would list it; returns the existing one if any.
    Node *AddChild(const std::string &childName);
    bool RemoveChild(const std::string &childName);
    Value *FindValue(const std::string &valueName);
    void SetValue(const std::string &valueName, uint32_t type, const uint8_t *data, size_t size);
};

// Case-insensitive name comparison in the registry's collation (upper case).
int CompareNames(const std::string &a, const std::string &b);
bool SameName(const std::string &a, const std::string &b);

// Parses a file's text into root (whose children are the hives). False when
// the text is not in a format we understand; root then stays empty.
bool Parse(const std::string &text, Node &root);
std::string Serialize(const Node &root);

} // namespace regfile
} // namespace plat
