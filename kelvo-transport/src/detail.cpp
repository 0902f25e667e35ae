#include "detail.hpp"

#include <system_error>

#include "kelvo/common/error.hpp"

namespace kelvo::transport::detail {

std::string error_text(const error_code& ec) {
  if (ec.category() == boost::system::system_category())
    return Error::from_system(std::error_code(ec.value(), std::system_category())).message();
  return ec.message();
}

}  // namespace kelvo::transport::detail
