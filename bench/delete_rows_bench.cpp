// Many deletions at one place of a long trade-details sheet, then saving: the worst the merge asks of
// the engine, since every merged pair deletes the row at the scan's cursor.
//   delete_rows_bench STATEMENT.xls DELETIONS [STATEMENT.xls DELETIONS]...
// Each statement is read into memory once; each round opens it from there, deletes DELETIONS rows
// at row 11 of "成交明细" and builds the whole file again. Prints the best round's steps for each
// statement, in ms, and the process's peak resident memory.

#include "xls/base/error.h"
#include "xls/base/file_io.h"
#include "xls/book/workbook.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 30;

double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

struct Round {
    double open = 0, first_touch = 0, deletions = 0, save = 0;
    double total() const { return open + first_touch + deletions + save; }
};

long peak_rss_kb() {
#ifndef _WIN32
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
#else
    return 0;
#endif
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc % 2 == 0) {
        std::fprintf(stderr, "usage: delete_rows_bench STATEMENT.xls DELETIONS [STATEMENT.xls DELETIONS]...\n");
        return 2;
    }
    try {
        struct Case {
            xls::Bytes file;
            int deletions = 0;
            Round best;
            size_t out_size = 0;
            uint32_t rows_before = 0, rows_after = 0;
        };
        std::vector<Case> cases;
        for (int a = 1; a + 1 < argc; a += 2) {
            Case c;
            c.file = xls::read_file(argv[a]);
            c.deletions = std::atoi(argv[a + 1]);
            cases.push_back(std::move(c));
        }

        // Round by round across the cases, so that a busy spell of the machine falls on all of them.
        for (int i = 0; i < kRounds; ++i) {
            for (Case& c : cases) {
                const auto t0 = Clock::now();
                auto wb = xls::Workbook::from_bytes(c.file, "statement");
                const auto t1 = Clock::now();
                xls::Worksheet* ws = wb.find_worksheet("成交明细");
                if (!ws) throw xls::Error(xls::ErrorKind::InvalidArgument, "no sheet 成交明细");
                c.rows_before = ws->last_used_row().value_or(0) + 1;  // the sheet is parsed on this first question
                const auto t2 = Clock::now();
                for (int d = 0; d < c.deletions; ++d) ws->delete_row(10);
                const auto t3 = Clock::now();
                const xls::Bytes out = wb.to_bytes();
                const auto t4 = Clock::now();
                const Round r{ms(t0, t1), ms(t1, t2), ms(t2, t3), ms(t3, t4)};
                c.out_size = out.size();
                c.rows_after = ws->last_used_row().value_or(0) + 1;
                if (i == 0 || r.total() < c.best.total()) c.best = r;
            }
        }
        for (const Case& c : cases) {
            std::printf("%u rows, %d deletions at row 11 -> %u rows, %.1f MB saved\n", c.rows_before, c.deletions,
                        c.rows_after, c.out_size / 1e6);
            std::printf("open %.2f | parse sheet %.2f | delete %.2f | save %.2f | total %.2f ms (best of %d)\n",
                        c.best.open, c.best.first_touch, c.best.deletions, c.best.save, c.best.total(), kRounds);
        }
        std::printf("peak RSS %.1f MB\n", peak_rss_kb() / 1024.0);
    } catch (const xls::Error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
