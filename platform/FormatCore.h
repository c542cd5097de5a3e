#pragma once
// fmt 9 keeps its formatting core (detail::vformat_to<char>, which reaches
// the writer of every argument type, the floating-point ones included) in its
// header and declares no instance of it, so every source that logs or formats
// compiled, optimised and emitted a copy of its own: in the sanitized build
// about a sixth of the code of a folder library. Declared here (the common
// precompiled header includes this), every caller uses the one instance
// FormatCore.cpp compiles. fmt's own shared library has an instance too, but
// under a name clang mangles differently from the GCC that built it.
// fmt 10 declares its instance itself; header-only fmt has none to share.
#include <fmt/format.h>

#if FMT_VERSION >= 90000 && FMT_VERSION < 100000 && !defined(FMT_HEADER_ONLY)
#define ZELVO_FORMAT_CORE_INSTANCE 1
FMT_BEGIN_NAMESPACE
namespace detail {
extern template void vformat_to<char>(buffer<char>&, string_view, format_args, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif
