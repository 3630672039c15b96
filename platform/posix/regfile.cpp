#include "regfile.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace plat {
namespace regfile {

namespace {

const char kHeader4[] = "REGEDIT4";
const char kHeader5[] = "Windows Registry Editor Version 5.00";
const char kAccessRead[] = "; access: read";
const char kAccessNone[] = "; access: none";

std::string Trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return std::string();
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

std::string Escape(const std::string &s)
{
    std::string out;
    out.reserve(s.size() + 2);
    for (char c : s) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out;
}

// Reads a quoted text starting at s[pos] == '"'; pos ends after the closing quote.
bool ReadQuoted(const std::string &s, size_t &pos, std::string &out)
{
    if (pos >= s.size() || s[pos] != '"')
        return false;
    out.clear();
    for (++pos; pos < s.size(); ++pos) {
        char c = s[pos];
        if (c == '"') {
            ++pos;
            return true;
        }
        if (c == '\\' && pos + 1 < s.size() && (s[pos + 1] == '\\' || s[pos + 1] == '"'))
            c = s[++pos];
        out += c;
    }
    return false;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = char(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool ReadHexBytes(const std::string &s, std::vector<uint8_t> &out)
{
    out.clear();
    size_t pos = 0;
    while (pos < s.size()) {
        while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == ','))
            ++pos;
        if (pos >= s.size())
            break;
        int hi = HexDigit(s[pos]);
        int lo = pos + 1 < s.size() ? HexDigit(s[pos + 1]) : -1;
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(uint8_t(hi * 16 + lo));
        pos += 2;
    }
    return true;
}

// Parses the right-hand side of a value line.
bool ReadData(const std::string &s, uint32_t &type, std::vector<uint8_t> &data)
{
    if (!s.empty() && s[0] == '"') {
        size_t pos = 0;
        std::string text;
        if (!ReadQuoted(s, pos, text))
            return false;
        type = 1;
        data.assign(text.begin(), text.end());
        data.push_back(0);
        return true;
    }
    if (s.compare(0, 6, "dword:") == 0) {
        std::string digits = s.substr(6);
        if (digits.empty() || digits.size() > 8)
            return false;
        uint32_t v = 0;
        for (char c : digits) {
            int d = HexDigit(c);
            if (d < 0)
                return false;
            v = (v << 4) | uint32_t(d);
        }
        type = 4;
        data = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        return true;
    }
    if (s.compare(0, 4, "hex:") == 0) {
        type = 3;
        return ReadHexBytes(s.substr(4), data);
    }
    if (s.compare(0, 4, "hex(") == 0) {
        size_t close = s.find("):", 4);
        if (close == std::string::npos || close == 4 || close > 12)
            return false;
        uint32_t t = 0;
        for (size_t i = 4; i < close; ++i) {
            int d = HexDigit(s[i]);
            if (d < 0)
                return false;
            t = (t << 4) | uint32_t(d);
        }
        type = t;
        return ReadHexBytes(s.substr(close + 2), data);
    }
    return false;
}

Node *FindOrCreatePath(Node &root, const std::string &path)
{
    Node *node = &root;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('\\', start);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(start, end - start);
        if (!part.empty())
            node = node->AddChild(part);
        start = end + 1;
    }
    return node;
}

bool IsPlainText(const std::vector<uint8_t> &data)
{
    if (data.empty() || data.back() != 0)
        return false;
    for (size_t i = 0; i + 1 < data.size(); ++i)
        if (data[i] == 0 || data[i] == '\r' || data[i] == '\n')
            return false;
    return true;
}

void WriteValue(std::string &out, const Value &v)
{
    out += v.name.empty() ? std::string("@") : '"' + Escape(v.name) + '"';
    out += '=';
    if (v.type == 1 && IsPlainText(v.data)) {
        out += '"' + Escape(std::string(v.data.begin(), v.data.end() - 1)) + "\"\n";
        return;
    }
    char buf[32];
    if (v.type == 4 && v.data.size() == 4) {
        uint32_t d = uint32_t(v.data[0]) | uint32_t(v.data[1]) << 8 | uint32_t(v.data[2]) << 16 |
                     uint32_t(v.data[3]) << 24;
        std::snprintf(buf, sizeof buf, "dword:%08x\n", unsigned(d));
        out += buf;
        return;
    }
    if (v.type == 3)
        out += "hex:";
    else {
        std::snprintf(buf, sizeof buf, "hex(%x):", unsigned(v.type));
        out += buf;
    }
    // Wrapped like regedit does, so long values stay readable.
    for (size_t i = 0; i < v.data.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02x", v.data[i]);
        out += buf;
        if (i + 1 < v.data.size())
            out += (i % 24 == 23) ? ",\\\n  " : ",";
    }
    out += '\n';
}

void WriteNode(std::string &out, const Node &node, const std::string &path)
{
    out += '[' + path + "]\n";
    if (node.access == Access::ReadOnly)
        out += std::string(kAccessRead) + '\n';
    else if (node.access == Access::None)
        out += std::string(kAccessNone) + '\n';
    for (const Value &v : node.values)
        WriteValue(out, v);
    out += '\n';
    for (const auto &child : node.children)
        WriteNode(out, *child, path + '\\' + child->name);
}

} // namespace

int CompareNames(const std::string &a, const std::string &b)
{
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        int ca = std::toupper(static_cast<unsigned char>(a[i]));
        int cb = std::toupper(static_cast<unsigned char>(b[i]));
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool SameName(const std::string &a, const std::string &b) { return CompareNames(a, b) == 0; }

Node *Node::Child(const std::string &childName) const
{
    for (const auto &c : children)
        if (SameName(c->name, childName))
            return c.get();
    return nullptr;
}

Node *Node::AddChild(const std::string &childName)
{
    auto it = std::lower_bound(children.begin(), children.end(), childName,
                               [](const std::unique_ptr<Node> &c, const std::string &n) {
                                   return CompareNames(c->name, n) < 0;
                               });
    if (it != children.end() && SameName((*it)->name, childName))
        return it->get();
    auto node = std::make_unique<Node>();
    node->name = childName;
    return children.insert(it, std::move(node))->get();
}

bool Node::RemoveChild(const std::string &childName)
{
    for (auto it = children.begin(); it != children.end(); ++it)
        if (SameName((*it)->name, childName)) {
            children.erase(it);
            return true;
        }
    return false;
}

Value *Node::FindValue(const std::string &valueName)
{
    for (Value &v : values)
        if (SameName(v.name, valueName))
            return &v;
    return nullptr;
}

void Node::SetValue(const std::string &valueName, uint32_t type, const uint8_t *data, size_t size)
{
    Value *v = FindValue(valueName);
    if (!v) {
        values.push_back(Value());
        v = &values.back();
        v->name = valueName;
    }
    v->type = type;
    v->data.assign(data, data + size);
}

bool Parse(const std::string &text, Node &root)
{
    root.children.clear();
    root.values.clear();

    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }

    size_t i = 0;
    while (i < lines.size() && Trim(lines[i]).empty())
        ++i;
    if (i == lines.size())
        return true; // an empty file is an empty registry
    std::string header = Trim(lines[i]);
    if (header != kHeader4 && header != kHeader5)
        return false;

    Node *current = nullptr;
    for (++i; i < lines.size(); ++i) {
        std::string line = Trim(lines[i]);
        if (line.empty())
            continue;
        if (line[0] == ';') {
            if (current && line == kAccessRead)
                current->access = Access::ReadOnly;
            else if (current && line == kAccessNone)
                current->access = Access::None;
            continue;
        }
        if (line[0] == '[') {
            current = nullptr;
            if (line.back() != ']' || line.size() < 3 || line[1] == '-')
                continue; // deletion entries belong to imports, not to a stored tree
            current = FindOrCreatePath(root, line.substr(1, line.size() - 2));
            continue;
        }
        if (!current)
            continue;

        std::string name;
        size_t pos = 0;
        if (line[0] == '@') {
            pos = 1;
        } else if (!ReadQuoted(line, pos, name)) {
            continue;
        }
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t'))
            ++pos;
        if (pos >= line.size() || line[pos] != '=')
            continue;
        std::string data = Trim(line.substr(pos + 1));
        // Hex data may continue over several lines ending in a backslash.
        if (data.compare(0, 3, "hex") == 0) {
            while (!data.empty() && data.back() == '\\' && i + 1 < lines.size()) {
                data.pop_back();
                data += Trim(lines[++i]);
            }
        }
        uint32_t type = 0;
        std::vector<uint8_t> bytes;
        if (ReadData(data, type, bytes))
            current->SetValue(name, type, bytes.data(), bytes.size());
    }
    return true;
}

std::string Serialize(const Node &root)
{
    std::string out = std::string(kHeader4) + "\n\n";
    for (const auto &hive : root.children)
        WriteNode(out, *hive, hive->name);
    return out;
}

} // namespace regfile
} // namespace plat
