// The product's identity, written once. The configuration (app_context.cc)
// takes its names from here, and the shell names the data folder after the
// product before the configuration is built; desktop/ and platform/ get
// every name from the configuration or as an argument (see
// desktop::ProductNames for the names made from the product name).
#pragma once

#include <string_view>

namespace vm {

inline constexpr std::string_view kProductName = "Velmarin";
inline constexpr std::string_view kProductIdentifier = "com.velmarin.desktop";

}  // namespace vm
