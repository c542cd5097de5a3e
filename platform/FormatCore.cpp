/*
 * Compiles the shared formatter instance, or nothing without the macro.
 */
#include "platform/FormatCore.h"

#ifdef ZELVO_FORMAT_CORE_INSTANCE
FMT_BEGIN_NAMESPACE
namespace detail {
template void vformat_to<char>(buffer<char>&, string_view, format_args, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif
