/*
 * Loads a small real library, calls a function in it and unloads it again, then tries a file that
 * does not exist.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/library.h"
#include "test_support.h"

namespace {

std::string ProbePath()
{
#if defined(_WIN32)
    return testsupport::ProgramDir() + "\\probe_library.dll";
#else
    return PROBE_LIBRARY;
#endif
}

} // namespace

TEST(SharedLibrary, LoadsResolvesByNameAndUnloads)
{
    plat::SharedLibrary lib;
    std::string error;
    ASSERT_TRUE(lib.Load(ProbePath(), &error)) << error;
    ASSERT_TRUE(lib.IsLoaded());
    typedef int (*Answer)();
    Answer answer = reinterpret_cast<Answer>(lib.Symbol("probe_answer"));
    // Must hold before the call below, which would otherwise jump to a null address.
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(lib.Symbol("probe_question"), nullptr);

    lib.Unload();
    EXPECT_FALSE(lib.IsLoaded());
    // Once unloaded, a lookup gives null again. The address in answer is stale from here on and
    // must not be called.
    EXPECT_EQ(lib.Symbol("probe_answer"), nullptr);
}

TEST(SharedLibrary, MissingFileFailsWithItsReason)
{
    testsupport::TempDir dir;
    std::string missing = dir.File("no-such-library.so");
    plat::SharedLibrary lib;
    std::string error;
    EXPECT_FALSE(lib.Load(missing, &error));
    EXPECT_FALSE(lib.IsLoaded());
    EXPECT_NE(error.find("no-such-library"), std::string::npos) << error;
    EXPECT_EQ(lib.Symbol("probe_answer"), nullptr);
}
