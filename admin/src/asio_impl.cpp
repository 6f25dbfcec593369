// Asio and Beast are compiled once, here, rather than in every source that includes them.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
