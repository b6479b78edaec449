// Any bytes: the workbook is refused with an Error, or it opens, reads, edits and saves into files
// that open again and read back as they were (fuzz/workbook_exercise.h).

#include "fuzz/workbook_exercise.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        fuzz_support::exercise_workbook({data, size});
    } catch (const xls::Error&) {
    } catch (const fuzz_support::BrokenInvariant& e) {
        std::fprintf(stderr, "broken invariant: %s\n", e.what());
        std::abort();
    }
    return 0;
}
