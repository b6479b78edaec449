#pragma once
// The evaluations of the table's functions that take more than a few lines, each file of them one
// kind: conditional totals, look-ups, texts, dates, arrays.

#include "xls/calc/formula_call.h"

namespace xls {

// calc_conditional.cpp
Operand sum_if(const Call& c);
Operand average_if(const Call& c);
Operand count_if(const Call& c);
Operand count_ifs(const Call& c);
Operand sum_ifs(const Call& c);
Operand average_ifs(const Call& c);
Operand count_blank(const Call& c);

// calc_lookup.cpp
Operand vlookup(const Call& c);
Operand hlookup(const Call& c);
Operand match(const Call& c);
Operand index(const Call& c);
Operand lookup(const Call& c);

// calc_strings.cpp
Operand left(const Call& c);
Operand right(const Call& c);
Operand mid(const Call& c);
Operand len(const Call& c);
Operand trim(const Call& c);
Operand upper(const Call& c);
Operand lower(const Call& c);
Operand concatenate(const Call& c);
Operand exact(const Call& c);
Operand value(const Call& c);

// calc_dates.cpp
Operand date(const Call& c);
Operand year(const Call& c);
Operand month(const Call& c);
Operand day(const Call& c);
Operand hour(const Call& c);
Operand minute(const Call& c);
Operand second(const Call& c);

// calc_arrays.cpp
Operand sum_product(const Call& c);

// calc_subtotal.cpp
Operand subtotal(const Call& c);

// The cells of an area.
inline double cell_count(const CellArea& a) {
    return double(a.last_row - a.first_row + 1) * double(a.last_col - a.first_col + 1);
}

} // namespace xls
