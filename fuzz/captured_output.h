// What the output-stage fuzz targets write: an Output into an in-memory
// file, read back and emptied after each input.
#pragma once

#include "fuzz/fuzz_support.h"
#include "outputs/formats/output.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace voreld::fuzz {

class CapturedOutput {
  public:
    explicit CapturedOutput(const char *name) : fd_(memfd_create(name, 0)) {
        if (fd_ < 0) std::abort();
        out.attach(fd_, "fuzz capture");
    }
    // Everything written since the last call.
    std::string take() {
        FUZZ_CHECK(out.flush());
        const off_t size = lseek(fd_, 0, SEEK_CUR);
        std::string s(static_cast<size_t>(size), '\0');
        FUZZ_CHECK(pread(fd_, s.data(), s.size(), 0) == size);
        FUZZ_CHECK(ftruncate(fd_, 0) == 0);
        FUZZ_CHECK(lseek(fd_, 0, SEEK_SET) == 0);
        return s;
    }

    Output out;

  private:
    int fd_;
};

} // namespace voreld::fuzz
