// Stands in for the old product line's uninstaller: appends its arguments,
// one a line and a line "--" after them, to the file that VESTIGOR_FAKE_RECORD
// names; leaves a file in the folder that VESTIGOR_FAKE_LITTER names, as the
// real one leaves its scratch files; exits with VESTIGOR_FAKE_EXIT.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

int main(int argc, char **argv)
{
    if (const char *record = std::getenv("VESTIGOR_FAKE_RECORD")) {
        if (std::FILE *f = std::fopen(record, "ab")) {
            for (int i = 0; i < argc; ++i)
                std::fprintf(f, "%s\n", argv[i]);
            std::fprintf(f, "--\n");
            std::fclose(f);
        }
    }
    if (const char *litter = std::getenv("VESTIGOR_FAKE_LITTER")) {
        std::error_code ec;
        std::filesystem::path folder = std::filesystem::path(litter) / "left";
        std::filesystem::create_directories(folder, ec);
        std::ofstream(folder / "behind.tmp") << "scratch";
    }
    const char *code = std::getenv("VESTIGOR_FAKE_EXIT");
    return code ? std::atoi(code) : 0;
}
