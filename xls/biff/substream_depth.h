#pragma once
// How deep a record stands in a substream (BOF .. EOF): 1 for the substream's own records, its BOF
// and EOF included; 2 and more inside a substream embedded in it (a chart in a worksheet), whose
// BOF and EOF stand at its own depth. Fed each record's type in turn; closed() once the EOF that
// ends the first BOF has been seen.

#include "xls/biff/records.h"

#include <cstdint>

namespace xls::biff {

class SubstreamDepth {
public:
    int of(uint16_t type) {
        if (type == rt::Bof) ++depth_;
        const int depth = depth_;
        if (type == rt::Eof && depth_ > 0) closed_ = --depth_ == 0;
        return depth;
    }
    bool closed() const { return closed_; }

private:
    int depth_ = 0;
    bool closed_ = false;
};

} // namespace xls::biff
