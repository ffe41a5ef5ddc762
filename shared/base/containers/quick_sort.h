#pragma once

#include <cstddef>

namespace vireloft {

// Three-way comparison with a caller's context first: <0, 0 or >0.
using ContextCompare = int (*)(void* context, const void* a, const void* b);

// Sorts count elements of size bytes at base in place: Bentley and McIlroy's
// quicksort (median-of-three pivots, pseudo-median of nine above 40
// elements, equal keys gathered beside the pivot, insertion sort for small
// or already ordered ranges). Not stable. compare receives the context and
// pointers to two elements.
void QuickSortWithContext(void* base, size_t count, size_t size, void* context, ContextCompare compare);

}  // namespace vireloft
