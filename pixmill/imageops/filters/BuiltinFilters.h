// The engine's own filters, made pipe commands through the filter registry.
#pragma once

inline constexpr int kBuiltinFilterCount = 17;

// add: registers the built-in filters (once; a second call does nothing). !add: removes
// them again. Answers the first registration failure, else 0.
int RegisterBuiltinFilters(bool add);
