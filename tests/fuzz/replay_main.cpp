// Replays saved fuzz inputs without libFuzzer: every file of the
// directories (or the files) on the command line goes through the target's
// LLVMFuzzerTestOneInput once. A broken rule or a sanitizer report aborts.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv) {
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path arg = argv[i];
        if (std::filesystem::is_directory(arg)) {
            for (const auto &entry : std::filesystem::directory_iterator(arg))
                if (entry.is_regular_file()) files.push_back(entry.path());
        } else if (std::filesystem::exists(arg)) {
            files.push_back(arg);
        }
        // A directory that does not exist (no regressions yet) is no error.
    }
    // The same order on every run, so a failure is found again at once.
    std::sort(files.begin(), files.end());

    LLVMFuzzerInitialize(&argc, &argv);
    for (const auto &file : files) {
        // Run from a block of exactly the input's size, as libFuzzer does.
        std::vector<uint8_t> exact(std::filesystem::file_size(file));
        std::ifstream in(file, std::ios::binary);
        if (!in.read(reinterpret_cast<char *>(exact.data()),
                     static_cast<std::streamsize>(exact.size()))) {
            std::fprintf(stderr, "replay: cannot read %s\n", file.c_str());
            return 1;
        }
        std::fprintf(stderr, "replay: %s\n", file.c_str());
        LLVMFuzzerTestOneInput(exact.data(), exact.size());
    }
    std::printf("replayed %zu inputs\n", files.size());
    return files.empty() ? 1 : 0;
}
