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
    const Value *FindValue(const std::string &valueName) const;
    void SetValue(const std::string &valueName, uint32_t type, const uint8_t *data, size_t size);
};

// Case-insensitive name comparison in the registry's collation (upper case).
int CompareNames(const std::string &a, const std::string &b);
bool SameName(const std::string &a, const std::string &b);

// "a\b\c" -> {"a", "b", "c"}; empty components (doubled or outer
// backslashes) are dropped.
std::vector<std::string> SplitKeyPath(const std::string &path);

// Parses a file's text into root (whose children are the hives). False when
// the text is not in a format we understand; root then stays empty.
bool Parse(const std::string &text, Node &root);

// The text of root as a rewrite of original, the text root was parsed from:
// the file is shared with other programs, so every line of keys and values
// that did not change (comments, lines we cannot read, the order of the
// sections, line ends) stays as it was. Changed values are written where
// they stood, new ones at the end of their key's section, new keys after
// the section of the key listed before them.
std::string Serialize(const Node &root, const std::string &original = std::string());

} // namespace regfile
} // namespace plat
