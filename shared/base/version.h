/*
 * Gives the product's name and version text as compile-time constants.
 */
#pragma once

namespace vireloft {

inline constexpr char kProductName[] = "Vireloft";
inline constexpr char kProductVersion[] = "0.1.0";

}  // namespace vireloft
