// Compiles Boost.Asio, Boost.Asio SSL and Boost.Beast once for the whole build
// (BOOST_ASIO_SEPARATE_COMPILATION / BOOST_BEAST_SEPARATE_COMPILATION are public
// definitions of this library), so engine files only parse the declarations.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
