#include "core/errors.h"

namespace harbright {

StateError::StateError(const std::string& message) : AppError("Bad state: " + message), _message(message) {}

ArgumentError::ArgumentError(const std::string& message)
    : AppError("Invalid argument(s): " + message), _message(message) {}

std::string errorText(const std::exception& error) { return error.what(); }

std::string errorText(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error.";
  }
}

bool isCancellation(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const CancelledError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace harbright
