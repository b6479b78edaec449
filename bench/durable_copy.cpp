// The floor a merge is measured against: the file read, written to a temporary file beside the
// target, flushed to disk, renamed over it and the folder flushed, as the merge's save does, with
// nothing parsed or changed between.
//
//     durable_copy IN OUT

#include "xls/base/error.h"
#include "xls/base/file_io.h"

#include <cstdio>
#include <filesystem>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: durable_copy IN OUT\n", stderr);
        return 2;
    }
    try {
        const xls::Bytes bytes = xls::read_file(std::filesystem::path(argv[1]));
        xls::write_file_atomically_with(std::filesystem::path(argv[2]), [&](xls::FileWriter& file) { file.append(bytes); });
    } catch (const xls::Error& e) {
        std::fprintf(stderr, "durable_copy: %s\n", e.what());
        return 1;
    }
    return 0;
}
