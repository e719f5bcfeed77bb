#include "util/report_escaped.h"

#include <iostream>

namespace nimbrel {

void ReportEscaped::operator()(const std::exception_ptr& failure) const {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::cerr << "nimbrel: " << what_ << " after an internal error: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "nimbrel: " << what_ << " after an internal error" << std::endl;
  }
}

}  // namespace nimbrel
