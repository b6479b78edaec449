#pragma once
// Cached formula results for a save. A reader that does not calculate (xlrd, preview panes) shows
// what a FORMULA record caches; after rows moved or cells changed those values are stale. Before
// the save writes anything, every formula the evaluator can compute from inputs it can know gets
// its result, from the sheets as the save will write them, read through the plans the save writes
// them with. The results are values by cell: the sheet model writes them into a sheet it writes,
// copied_sheet_now into a copied one. The other formulas, and those in a circle, keep what they
// had; so does a cache that is right already, byte for byte. The marks that make spreadsheet
// programs calculate on load stay as they are.

#include "xls/book/formula_cache_report.h"
#include "xls/sheet/sheet_model.h"
#include "xls/shift/rewriters.h"

#include <functional>
#include <vector>

namespace xls {

class WorkbookStream;

class CachedResults {
public:
    CachedResults();
    CachedResults(CachedResults&&) noexcept;
    CachedResults& operator=(CachedResults&&) noexcept;
    ~CachedResults();

    // `models`: per sheet, the model of each sheet that holds formulas or that 3D references name,
    // nullptr for the others; `plans`: per sheet that holds formulas, the plan the save writes them
    // with (a copied sheet's with the rows the edited sheets lost), which keeps the records it moves
    // for the save. A workbook whose results cannot be computed (damage, memory) gets none: the save
    // goes on, and report() says so.
    static CachedResults compute(const WorkbookStream& stream, const std::vector<const SheetModel*>& models,
                                 const std::vector<const SheetModel::FormulaPlan*>& plans);

    // The new caches of sheet `sheet`, for its model to write; nullptr when none changes.
    const FormulaCaches* of_sheet(size_t sheet) const;
    // The caches found right, renewed and kept, of the formulas computed.
    const FormulaCacheReport& report() const { return report_; }

    class SheetCaches;

private:
    std::vector<std::unique_ptr<SheetCaches>> sheets_;
    FormulaCacheReport report_;
};

} // namespace xls
