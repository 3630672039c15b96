// The registry file's text form: other programs share the file, so a rewrite
// must keep what it did not change and write what parses back the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "regfile.h"

using namespace plat::regfile;

namespace {

// Keys and values of a tree, one a line, values sorted by name.
std::string Dump(const Node &node, const std::string &path = std::string())
{
    // Values are sorted before they are joined, so two trees that differ only in the order of
    // their values dump alike. Children are taken as the node holds them, so their order does
    // count.
    std::vector<std::string> values;
    for (const Value &v : node.values) {
        std::string line = path + " \"" + v.name + "\" " + std::to_string(v.type) + ":";
        // The raw bytes are shown, not text, so a missing terminator or another byte order makes
        // the dumps differ.
        for (uint8_t b : v.data) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02x", b);
            line += hex;
        }
        values.push_back(line + "\n");
    }
    std::sort(values.begin(), values.end(), [](const std::string &a, const std::string &b) {
        return CompareNames(a, b) < 0;
    });
    std::string out = path + " [" + std::to_string(int(node.access)) + "]\n";
    for (const std::string &v : values)
        out += v;
    for (const auto &child : node.children)
        out += Dump(*child, path + "\\" + child->name);
    return out;
}

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // Only the line feed is cut off. A carriage return stays part of its line, so a CRLF that
    // became a plain LF counts as a lost line, while a last line reads the same with or without
    // its line end.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// True when every line of part appears in whole, in the same order.
bool KeepsLines(const std::string &whole, const std::string &part)
{
    std::vector<std::string> w = Lines(whole), p = Lines(part);
    // The search never goes back. With a, x, b as the whole, the part a, b is found, but b, a is
    // not.
    size_t at = 0;
    for (const std::string &line : p) {
        while (at < w.size() && w[at] != line)
            ++at;
        // Steps past the match, so a line that stands twice in part must also stand twice in
        // whole.
        if (at++ >= w.size())
            return false;
    }
    return true;
}

Node Parsed(const std::string &text)
{
    Node root;
    // EXPECT is needed here because the ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(Parse(text, root));
    return root;
}

// Walks down from root one name at a time. The tests also use it to reach keys that were parsed
// from a file, so AddChild has to hand back a child that is already there. The pointer leads into
// the tree and is good only as long as root and that key exist.
Node *Key(Node &root, const std::string &path)
{
    Node *node = &root;
    std::istringstream in(path);
    for (std::string part; std::getline(in, part, '\\');)
        node = node->AddChild(part);
    return node;
}

void SetText(Node *node, const std::string &name, const std::string &text)
{
    // Type 1 is text, stored with its terminator: "1" becomes the two bytes 31 00.
    node->SetValue(name, 1, reinterpret_cast<const uint8_t *>(text.c_str()), text.size() + 1);
}

void SetNumber(Node *node, const std::string &name, uint32_t v)
{
    // Type 4 is a number, stored with its lowest byte first: 7000 is 0x1B58 and becomes 58 1b 00
    // 00.
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    node->SetValue(name, 4, b, 4);
}

// None of the texts in the test below holds this key, so adding it makes a new section in each of
// them.
const char kOurs[] = "HKEY_LOCAL_MACHINE\\Software\\PassThruSupport.04.04\\Tessarine - Norvaine";

} // namespace

// Takes each text through three writes: with nothing changed, with a key added, and with that key
// changed again.
TEST(RegFile, OddButValidFilesSurviveRewrites)
{
    const struct {
        const char *what;
        std::string text;
    } cases[] = {
        {"regedit export: CRLF, comments, default value, wrapped hex",
         "Windows Registry Editor Version 5.00\r\n\r\n; exported by hand\r\n"
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Maker\\Dev]\r\n@=\"default\"\r\n"
         "\"Raw\"=hex(1):41,42,\\\r\n  43,00\r\n\r\n"},
        {"lines the reader cannot take, in another maker's key",
         "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Other]\n; keep me\n\"Odd\"=dword:123456789\n"
         "\"Count\"=dword:00000001\n\"Open\"=\"no end\nnot a value line\n\"NoEquals\"\n@=bogus:1\n\n"},
        {"names that begin with a dash",
         "REGEDIT4\n\n[\\-A]\n\"v\"=\"1\"\n\n[HKEY_LOCAL_MACHINE\\Software\\-B]\n\"w\"=\"2\"\n\n"},
        {"sections out of order, repeated, in another case, with repeated values",
         "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Zed]\n\"z\"=\"1\"\n\n[HKEY_LOCAL_MACHINE\\Software\\Alpha]\n"
         "\"a\"=\"1\"\n\"a\"=\"2\"\n\n[hkey_local_machine\\software\\zed]\n\"z2\"=dword:00000002\n"},
        {"deletion entries and headers we cannot read, with lines after them",
         "REGEDIT4\n\n[-HKEY_LOCAL_MACHINE\\Software\\Gone]\n\"Ignored\"=\"x\"\n[HKEY_LOCAL_MACHINE\\Software\\Bad\n"
         "\"AlsoIgnored\"=\"y\"\n[]\n\"Lost\"=\"z\"\n[HKEY_LOCAL_MACHINE\\Software\\Kept]\n\"k\"=\"1\"\n"},
        {"no line end at the end", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\Last]\n\"v\"=hex:01,02"},
        {"half a line end at the end", "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Software\\Last]\r\n\"v\"=hex:01,\\\r\n\r"},
        {"wrapped hex cut short by a blank line and by the end",
         "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Hex]\n\"a\"=hex:01,\\\n\n\"b\"=hex:02,\\\n\"c\"=hex:03,\\"},
        {"keys implied by their subkeys only, blanks and tabs everywhere",
         "\n  REGEDIT4  \n[HKEY_LOCAL_MACHINE\\Software\\Deep\\Deeper\\Key]\n\t\"v\" =\t\"x y\"  \n"},
        {"restricted keys", "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Locked]\n; access: none\n\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Node tree = Parsed(c.text);
        // Nothing changed: not a byte changes.
        EXPECT_EQ(Serialize(tree, c.text), c.text);

        // A key of our own added: every line stays, and all of it reads back.
        Node *ours = Key(tree, kOurs);
        SetText(ours, "Vendor", "Tessarine");
        SetNumber(ours, "PortNum", 7000);
        // Serialize gets the tree together with the text it came from, and lines that the tree
        // does not account for can only be kept from that text.
        std::string written = Serialize(tree, c.text);
        // Lines may be added but not lost or glued together: where the text ends without a line
        // end, a section header put straight behind it would spoil the last line and fail here.
        EXPECT_TRUE(KeepsLines(written, c.text)) << written;
        EXPECT_EQ(Dump(Parsed(written)), Dump(tree)) << written;
        // Reading the result and writing it again must settle at once, or the file would change a
        // little with each program that saves it.
        EXPECT_EQ(Serialize(Parsed(written), written), written);

        // Changed again: only our key's lines change.
        SetNumber(ours, "PortNum", 7001);
        SetText(ours, "Name", "Norvaine");
        // The base is now the text last written, not the first one, since the file would hold that
        // by now.
        std::string rewritten = Serialize(tree, written);
        // Compared with the first text, because the PortNum line in written is meant to change.
        EXPECT_TRUE(KeepsLines(rewritten, c.text)) << rewritten;
        EXPECT_EQ(Dump(Parsed(rewritten)), Dump(tree)) << rewritten;
    }
}

TEST(RegFile, ChangedValuesAreWrittenWhereTheyStood)
{
    const std::string text = "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Other]\r\n; keep me\r\n"
                             "\"Odd\"=dword:123456789\r\n\"Count\"=dword:1\r\n\"Twice\"=\"a\"\r\n"
                             "\"Twice\"=\"b\"\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Next]\r\n";
    Node tree = Parsed(text);
    Node *other = Key(tree, "HKEY_LOCAL_MACHINE\\Software\\Other");
    // The value is found as Count, and the file's own spelling of the name stays in the line.
    SetNumber(other, "count", 2);   // any case names the value
    SetText(other, "Odd", "fixed"); // the unreadable line goes
    SetText(other, "Twice", "c");   // written once, where it stood last
    SetText(other, "New", "n");     // after the key's last line, before its blank one
    // The first Twice line is gone and the second holds c. The number is written with eight
    // digits, though it was read with one, and the added line ends in CRLF like the rest of the
    // file.
    EXPECT_EQ(Serialize(tree, text), "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Other]\r\n; keep me\r\n"
                                     "\"Odd\"=\"fixed\"\r\n\"Count\"=dword:00000002\r\n\"Twice\"=\"c\"\r\n"
                                     "\"New\"=\"n\"\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Next]\r\n");
}

// Hex data that ends in a backslash goes on on the next line: a line that
// no longer stands between must not make two lines one.
TEST(RegFile, AChangeNeverJoinsLinesThatStoodApart)
{
    const std::string text = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Other]\n\"w\"=hex:01,\\\n\"v\"=\"1\"\n"
                             "  02,03\n\"v\"=\"2\"\n";
    Node tree = Parsed(text);
    SetText(Key(tree, "HKEY_LOCAL_MACHINE\\Software\\Other"), "v", "3");
    const std::string written = Serialize(tree, text);
    // The blank line stands in for the one removed. Without it w would run on into 02,03 and gain
    // two bytes.
    EXPECT_EQ(written, "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Other]\n\"w\"=hex:01,\\\n\n  02,03\n\"v\"=\"3\"\n");
    EXPECT_EQ(Dump(Parsed(written)), Dump(tree));
}

TEST(RegFile, DeletedKeysTakeTheirLinesAlong)
{
    const std::string text = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\P]\n; parent\n\n"
                             "[HKEY_LOCAL_MACHINE\\Software\\P\\Child]\n; child note\n\"v\"=\"1\"\n\n"
                             "[HKEY_LOCAL_MACHINE\\Software\\Q\\Only]\n\n";
    Node tree = Parsed(text);
    // The name is given in lower case and still has to match Child.
    Key(tree, "HKEY_LOCAL_MACHINE\\Software\\P")->RemoveChild("child");
    // Q was implied by its subkey: once that is gone, Q needs a section of its own.
    Key(tree, "HKEY_LOCAL_MACHINE\\Software\\Q")->RemoveChild("Only");
    // A section's notes share its fate: "; child note" goes with the child, while "; parent" stays
    // under P.
    EXPECT_EQ(Serialize(tree, text), "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\P]\n; parent\n\n"
                                     "[HKEY_LOCAL_MACHINE\\Software\\Q]\n\n");
}

TEST(RegFile, ANewFileListsEveryKeyAndNamesThatWouldReadAsDeletions)
{
    Node tree;
    // A header that starts with "[-" is a deletion entry, so this name has to be written as
    // "[\-A]" to come back as a key.
    SetText(Key(tree, "-A"), "v", "1");
    Node *dev = Key(tree, "HKEY_LOCAL_MACHINE\\Software\\Dev");
    SetText(dev, "Path", "C:\\dir\\\"q\"");
    // A line feed would end the quoted form early, so this text has to be written as hex data of
    // type 1, with its terminator: 61,0a,62,00.
    SetText(dev, "Line", "a\nb");
    SetText(dev, "", "default");
    // Thirty bytes are more than one line takes: 24 go on the first and 6 on the next. The
    // temporary vector lives until the call has ended.
    dev->SetValue("Long", 3, std::vector<uint8_t>(30, 0xab).data(), 30);
    const std::string written = Serialize(tree);
    // With no earlier text each key gets a section, even those without values, and the values
    // stand in the order they were set.
    EXPECT_EQ(written, "REGEDIT4\n\n"
                       "[\\-A]\n\"v\"=\"1\"\n\n"
                       "[HKEY_LOCAL_MACHINE]\n\n"
                       "[HKEY_LOCAL_MACHINE\\Software]\n\n"
                       "[HKEY_LOCAL_MACHINE\\Software\\Dev]\n"
                       "\"Path\"=\"C:\\\\dir\\\\\\\"q\\\"\"\n"
                       "\"Line\"=hex(1):61,0a,62,00\n"
                       "@=\"default\"\n"
                       "\"Long\"=hex:ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,\\\n"
                       "  ab,ab,ab,ab,ab,ab\n\n");
    EXPECT_EQ(Dump(Parsed(written)), Dump(tree));
}
