// The visible rows of a view state, read by the trees for painting and hit tests.
#pragma once

#include "store/view/KolvaViewStateRow.h"

#include <cstddef>

class IKolvaViewStateRowsAccessor {
public:
    virtual ~IKolvaViewStateRowsAccessor() = default;
    // The number of visible rows.
    virtual size_t rowCount() const = 0;
    // Visible row `row`; std::out_of_range "表示行インデックスが範囲外です。" when it is not
    // below rowCount.
    virtual KolvaViewStateRow row(size_t row) const = 0;
};
