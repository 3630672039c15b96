/*
 * Checks the code and text that a library object keeps about its last operation. SetLastOpStatus
 * builds the text from a table entry for the code and the caller's detail, and GetLastOpStatus
 * copies code and text out to the caller. The tests need no device or session: they set a status
 * on a StatusObject and mostly read it back through TextOf. The stored text never exceeds 127
 * characters, which is what lets callers use a buffer of 128.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qvhalcy.h"

namespace {

// Exposes the protected setter.
struct StatusObject : qvHalcyraLibObject {
    using qvHalcyraLibObject::SetLastOpStatus;
};

// A null code asks for the text alone.
std::string TextOf(const qvHalcyraLibObject &o, unsigned int *code = nullptr)
{
    char text[128];
    o.GetLastOpStatus(code, text);
    return text;
}

} // namespace

TEST(Status, NewObjectIsOk)
{
    StatusObject o;
    // Starts as 1, so the 0 expected below must have been written by the call.
    unsigned int code = 1;
    EXPECT_EQ(TextOf(o, &code), "OK");
    EXPECT_EQ(code, 0u);
}

TEST(Status, TextComposition)
{
    // Codes 0 to 19 have a table text, joined to a detail by a colon and a space, or used alone
    // when the detail is empty. Any other code here leaves just the detail, so 20 with no detail
    // gives an empty text.
    struct Case {
        unsigned int code;
        const char *detail;
        const char *text;
    } cases[] = {
        {0, "", "OK"},
        {13, "", "timed out"},
        {13, "no answer", "timed out: no answer"},
        {18, "", "busy"},
        {19, "", "no data"},
        {11, "Server registration failed: ", "authorization failed: Server registration failed: "},
        {999999, "Session not active.", "Session not active."},
        {10054, "recv() failed", "recv() failed"},
        {20, "", ""},
        {4711, "device code", "device code"},
    };
    for (const Case &c : cases) {
        StatusObject o;
        o.SetLastOpStatus(c.code, c.detail);
        unsigned int code = 0;
        EXPECT_EQ(TextOf(o, &code), c.text) << c.code;
        EXPECT_EQ(code, c.code);
    }
    // Every table text, by its code.
    const char *table[] = {"OK", "unknown error", "unrecognized command", "unsupported",
                           "invalid channel specified", "invalid destination specified",
                           "invalid parameter(s)", "invalid message", "invalid length field",
                           "transmit failed", "receive failed", "authorization failed",
                           "memory allocation error", "timed out", "unavailable", "buffer full",
                           "no such job", "not enough room on disk", "busy", "no data"};
    // The position in the array is the code, so the order of the entries matters: entry 13 is
    // "timed out".
    for (unsigned int i = 0; i < 20; ++i) {
        StatusObject o;
        o.SetLastOpStatus(i, "");
        EXPECT_EQ(TextOf(o), table[i]);
    }
}

TEST(Status, LongTextIsCutAfter127Characters)
{
    StatusObject o;
    std::string detail(300, 'x');
    o.SetLastOpStatus(999999, detail);
    EXPECT_EQ(TextOf(o), std::string(127, 'x'));
    o.SetLastOpStatus(6, detail);
    // The cut applies to the composed text: the prefix takes 22 characters, which leaves 105 of
    // the 300.
    std::string expect = std::string("invalid parameter(s): ") + detail;
    EXPECT_EQ(TextOf(o), expect.substr(0, 127));
}

TEST(Status, GetLastOpStatusForms)
{
    StatusObject o;
    o.SetLastOpStatus(13, "waiting for GET_CONFIG");
    unsigned int code = 0;
    o.GetLastOpStatus(&code, nullptr);  // null buffer: still the code
    EXPECT_EQ(code, 13u);

    char buf[128];
    o.GetLastOpStatus(nullptr, buf);  // null code pointer: still the text
    EXPECT_STREQ(buf, "timed out: waiting for GET_CONFIG");

    char small[16];
    std::memset(small, '#', sizeof small);
    o.GetLastOpStatus(&code, small, 10);  // 10 characters and the NUL
    EXPECT_STREQ(small, "timed out:");
    // The length counts characters without the NUL, so the buffer needs one more: ten characters
    // fill 0 to 9, the NUL is at 10, and 11 stays untouched.
    EXPECT_EQ(small[11], '#');

    o.GetLastOpStatus(&code, buf, 500);  // n above 127 copies the whole text
    EXPECT_STREQ(buf, "timed out: waiting for GET_CONFIG");
}

TEST(Status, AssignmentCopiesCodeAndText)
{
    StatusObject a, b;
    a.SetLastOpStatus(999999, "Session not active.");
    b = a;
    unsigned int code = 0;
    EXPECT_EQ(TextOf(b, &code), "Session not active.");
    EXPECT_EQ(code, 999999u);
}
