#include "regfile.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <utility>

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

using Path = std::vector<std::string>;

Node *FindOrCreatePath(Node &root, const Path &path)
{
    Node *node = &root;
    for (const std::string &part : path)
        node = node->AddChild(part);
    return node;
}

const Node *FindPath(const Node &root, const Path &path)
{
    const Node *node = &root;
    for (size_t i = 0; node && i < path.size(); ++i)
        node = node->Child(path[i]);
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

std::string ValueText(const Value &v, const std::string &eol)
{
    std::string out = v.name.empty() ? std::string("@") : '"' + Escape(v.name) + '"';
    out += '=';
    if (v.type == 1 && IsPlainText(v.data))
        return out + '"' + Escape(std::string(v.data.begin(), v.data.end() - 1)) + '"';
    char buf[32];
    if (v.type == 4 && v.data.size() == 4) {
        uint32_t d = uint32_t(v.data[0]) | uint32_t(v.data[1]) << 8 | uint32_t(v.data[2]) << 16 |
                     uint32_t(v.data[3]) << 24;
        std::snprintf(buf, sizeof buf, "dword:%08x", unsigned(d));
        return out + buf;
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
            out += (i % 24 == 23) ? ",\\" + eol + "  " : ",";
    }
    return out;
}

// A header line for path. A leading '-' would make it a deletion entry;
// a leading backslash keeps the name, as empty components are dropped.
std::string HeaderText(const Path &path)
{
    std::string joined;
    for (const std::string &part : path)
        joined += (joined.empty() ? "" : "\\") + part;
    return std::string(joined.compare(0, 1, "-") == 0 ? "[\\" : "[") + joined + ']';
}

// The file's layout: what a rewrite keeps of it.
struct Entry {
    std::string raw;    // its lines as read, line ends included
    bool named = false; // a value line whose name could be read
    std::string name;
    bool accessLine = false; // a "; access: ..." line, saying access
    Access access = Access::Full;
    bool dangles = false; // hex data ending in a backslash that no line continued
};

struct Section {
    std::string header; // the "[...]" line as read; empty for the file's head
    bool key = false;   // false: the head, deletion entries, headers we cannot read
    Path path;
    std::vector<Entry> entries;
};

struct Layout {
    bool formatLine = false; // the head holds the format line
    std::string eol = "\n";  // the line end of the format line, used for new lines
    std::vector<Section> sections{Section()};
};

// The first line of raw text as the reader sees it: without its line end.
std::string FirstLine(const std::string &raw)
{
    std::string line = raw.substr(0, raw.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

bool IsBlank(const std::string &raw) { return raw.find_first_not_of(" \t\r\n") == std::string::npos; }

// A line that goes on with the hex data of the line before it rather than
// beginning an entry of its own.
bool IsContinuation(const std::string &line)
{
    std::string t = Trim(line);
    return !t.empty() && std::string("[;\"@").find(t[0]) == std::string::npos;
}

// The one reader of the format: fills root, and layout when asked for.
bool ParseText(const std::string &text, Node &root, Layout *layout)
{
    root.children.clear();
    root.values.clear();
    Layout scratch;
    Layout &out = layout ? *layout : scratch;
    out = Layout();

    std::vector<std::string> raws, lines; // with and without their line ends
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        raws.push_back(text.substr(start, end - start));
        lines.push_back(FirstLine(raws.back()));
        start = end;
    }

    size_t i = 0;
    while (i < lines.size() && Trim(lines[i]).empty())
        ++i;
    if (i == lines.size())
        return true; // an empty file is an empty registry
    std::string header = Trim(lines[i]);
    if (header != kHeader4 && header != kHeader5)
        return false;
    out.formatLine = true;
    if (raws[i].size() >= 2 && raws[i].compare(raws[i].size() - 2, 2, "\r\n") == 0)
        out.eol = "\r\n";
    for (size_t k = 0; k <= i; ++k)
        out.sections[0].entries.push_back(Entry{raws[k], false, std::string()});

    Node *current = nullptr;
    for (++i; i < lines.size(); ++i) {
        std::string line = Trim(lines[i]);
        if (!line.empty() && line[0] == '[') {
            out.sections.emplace_back();
            Section &s = out.sections.back();
            s.header = raws[i];
            current = nullptr;
            // Deletion entries belong to imports, not to a stored tree.
            if (line.back() == ']' && line.size() >= 3 && line[1] != '-')
                s.path = SplitKeyPath(line.substr(1, line.size() - 2));
            if (!s.path.empty()) {
                s.key = true;
                current = FindOrCreatePath(root, s.path);
            }
            continue;
        }
        Entry entry{raws[i], false, std::string()};
        if (current && !line.empty() && line[0] == ';') {
            entry.accessLine = line == kAccessRead || line == kAccessNone;
            entry.access = line == kAccessRead ? Access::ReadOnly : Access::None;
            if (entry.accessLine)
                current->access = entry.access;
        } else if (current && !line.empty()) {
            std::string name;
            size_t pos = 0;
            bool named = line[0] == '@' ? (pos = 1, true) : ReadQuoted(line, pos, name);
            while (named && pos < line.size() && (line[pos] == ' ' || line[pos] == '\t'))
                ++pos;
            if (named && pos < line.size() && line[pos] == '=') {
                entry.named = true;
                entry.name = name;
                std::string data = Trim(line.substr(pos + 1));
                // Hex data may continue over several lines ending in a backslash.
                if (data.compare(0, 3, "hex") == 0) {
                    while (!data.empty() && data.back() == '\\') {
                        data.pop_back();
                        entry.dangles = i + 1 >= lines.size() || !IsContinuation(lines[i + 1]);
                        if (entry.dangles)
                            break;
                        data += Trim(lines[++i]);
                        entry.raw += raws[i];
                    }
                }
                uint32_t type = 0;
                std::vector<uint8_t> bytes;
                if (ReadData(data, type, bytes))
                    current->SetValue(name, type, bytes.data(), bytes.size());
            }
        }
        out.sections.back().entries.push_back(entry);
    }
    return true;
}

bool EndsWithBlankLine(const std::string &text)
{
    size_t n = text.size();
    if (n == 0)
        return true;
    if (text[n - 1] != '\n')
        return false;
    --n;
    if (n > 0 && text[n - 1] == '\r')
        --n;
    return n == 0 || text[n - 1] == '\n';
}

bool SameData(const Value *a, const Value *b)
{
    if (!a || !b)
        return a == b;
    return a->type == b->type && a->data == b->data;
}

std::string Upper(const std::string &s)
{
    std::string u = s;
    for (char &c : u)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

class Rewriter {
public:
    Rewriter(const Node &root, const std::string &original)
    {
        if (!ParseText(original, m_before, &m_layout)) {
            m_before = Node();
            m_layout = Layout(); // not ours to keep: the caller writes a file of its own
        }
        m_nodes.resize(m_layout.sections.size(), nullptr);
        for (size_t k = 0; k < m_layout.sections.size(); ++k) {
            const Section &s = m_layout.sections[k];
            if (!s.key || !(m_nodes[k] = FindPath(root, s.path)))
                continue; // a deleted key goes with all its lines
            m_lastSection[m_nodes[k]] = k;
            for (size_t j = 0; j < s.entries.size(); ++j)
                if (s.entries[j].named)
                    m_lastEntry[{m_nodes[k], Upper(s.entries[j].name)}] = {k, j};
        }
        m_followers.resize(m_layout.sections.size());
        Path path;
        size_t anchor = 0;
        PlaceNewKeys(root, path, anchor);
    }

    std::string Text()
    {
        const std::vector<Section> &sections = m_layout.sections;
        if (m_layout.formatLine)
            for (const Entry &e : sections[0].entries)
                Raw(e);
        else
            m_out = std::string(kHeader4) + m_layout.eol + m_layout.eol;
        WriteFollowers(0);
        for (size_t k = 1; k < sections.size(); ++k) {
            const Section &s = sections[k];
            if (s.key && !m_nodes[k])
                continue;
            Header(s.header);
            if (s.key)
                WriteEntries(k);
            else
                for (const Entry &e : s.entries)
                    Raw(e);
            WriteFollowers(k);
        }
        return m_out;
    }

private:
    struct NewKey {
        const Node *node;
        Path path;
    };

    // Keys that had no section get one, after the section of the key listed
    // before them. Keys the file only implied by their subkeys stay implied
    // while they need no section of their own.
    void PlaceNewKeys(const Node &node, Path &path, size_t &anchor)
    {
        for (const auto &child : node.children) {
            path.push_back(child->name);
            auto last = m_lastSection.find(child.get());
            if (last != m_lastSection.end())
                anchor = last->second;
            else if (!FindPath(m_before, path) || !child->values.empty() || child->children.empty())
                m_followers[anchor].push_back({child.get(), path});
            PlaceNewKeys(*child, path, anchor);
            path.pop_back();
        }
    }

    void Line(const std::string &text)
    {
        // The last line of the file may lack its end; a lone '\r' there is
        // half of one.
        if (!m_out.empty() && m_out.back() != '\n')
            m_out += m_out.back() == '\r' ? "\n" : m_layout.eol;
        m_out += text + m_layout.eol;
        m_dangling = false;
    }

    void Raw(const Entry &e)
    {
        // A line that no longer follows what it followed must not become
        // the continuation of hex data that was left open: a blank line ends it.
        if (m_dangling && IsContinuation(FirstLine(e.raw)))
            Line(std::string());
        m_out += e.raw;
        m_dangling = e.dangles;
    }

    void Header(const std::string &raw)
    {
        m_out += raw;
        m_dangling = false;
    }

    void WriteFollowers(size_t k)
    {
        for (const NewKey &key : m_followers[k]) {
            if (!EndsWithBlankLine(m_out))
                Line(std::string());
            Line(HeaderText(key.path));
            if (key.node->access == Access::ReadOnly)
                Line(kAccessRead);
            else if (key.node->access == Access::None)
                Line(kAccessNone);
            for (const Value &v : key.node->values)
                Line(ValueText(v, m_layout.eol));
            Line(std::string());
        }
    }

    void WriteEntries(size_t k)
    {
        const Section &s = m_layout.sections[k];
        const Node *node = m_nodes[k];
        const Node *before = FindPath(m_before, s.path);
        bool last = m_lastSection[node] == k;
        size_t insertAt = s.entries.size(); // new values go after the last line that is not blank
        while (insertAt > 0 && IsBlank(s.entries[insertAt - 1].raw))
            --insertAt;
        for (size_t j = 0; j <= s.entries.size(); ++j) {
            if (last && j == insertAt)
                for (const Value &v : node->values)
                    if (!m_lastEntry.count({node, Upper(v.name)}))
                        Line(ValueText(v, m_layout.eol));
            if (j == s.entries.size())
                break;
            const Entry &e = s.entries[j];
            const Value *now = e.named ? node->FindValue(e.name) : nullptr;
            if (e.accessLine) {
                if (e.access == node->access || (before && before->access == node->access))
                    Raw(e);
            } else if (!e.named || SameData(now, before ? before->FindValue(e.name) : nullptr))
                Raw(e);
            else if (now && m_lastEntry[{node, Upper(e.name)}] == std::make_pair(k, j))
                Line(ValueText(*now, m_layout.eol)); // the changed value, where it stood last
        }
    }

    Node m_before;
    Layout m_layout;
    std::vector<const Node *> m_nodes; // per section: its key now, or null
    std::map<const Node *, size_t> m_lastSection;
    std::map<std::pair<const Node *, std::string>, std::pair<size_t, size_t>> m_lastEntry;
    std::vector<std::vector<NewKey>> m_followers; // per section: new keys written after it
    std::string m_out;
    bool m_dangling = false; // m_out ends with hex data that a continuation line would extend
};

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

std::vector<std::string> SplitKeyPath(const std::string &path)
{
    Path parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('\\', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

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
    return const_cast<Value *>(static_cast<const Node *>(this)->FindValue(valueName));
}

const Value *Node::FindValue(const std::string &valueName) const
{
    for (const Value &v : values)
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

bool Parse(const std::string &text, Node &root) { return ParseText(text, root, nullptr); }

std::string Serialize(const Node &root, const std::string &original) { return Rewriter(root, original).Text(); }

} // namespace regfile
} // namespace plat
