// fmt's formatting core as clang names it. Debian's libfmt is built by g++, and the two
// compilers mangle this template's dependent parameter type differently, so clang-built code
// cannot find it in the shared library; every fuzz target carries its own instance.
#include <fmt/format.h>

template void fmt::detail::vformat_to<char>(
    fmt::detail::buffer<char>&, fmt::basic_string_view<char>,
    fmt::basic_format_args<fmt::buffer_context<fmt::type_identity_t<char>>>,
    fmt::detail::locale_ref);
